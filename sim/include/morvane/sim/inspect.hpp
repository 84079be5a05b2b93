// Inspection of a simulated card from outside the server: tests, tools and
// the demo open a card by its shared-memory name and read (and, for tests,
// poke) what the card holds right now, without claiming it.
//
// Everything here reads the same shared memory the server's card object
// writes, so values are live. Every method may be called from any thread;
// each takes the card's process-shared lock for the time of one read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::sim {

// Crosspoints carry the device library's numbers, for channels 0..7:
// output crosspoints (signal sources) and input crosspoints (sinks), each
// named here by kind and channel. 0 (the library's black source) is "nothing
// connected"; the library's invalid values are 0xFF and 0xFFFFFFFF. The
// converter has no RGB key output: asked for one, the library gives the key.
enum class OutputXptKind : uint32_t {
  FrameBufferYuv = 1,
  FrameBufferRgb,
  FrameBufferYuv425,
  FrameBufferRgb425,
  CscVideoYuv,
  CscVideoRgb,
  CscKeyYuv,
};
enum class InputXptKind : uint32_t {
  CscVideoInput = 1,
  CscKeyInput,
  SdiOutInput,
  SdiOutDs2Input,
};
inline constexpr uint32_t kMaxChannels = 8;
inline constexpr uint32_t kNoSource = 0;
inline constexpr uint32_t kInvalidOutputXpt = 0xFF;
inline constexpr uint32_t kInvalidInputXpt = 0xFFFFFFFF;

namespace detail {
// The library's YUV sources of frame stores and converters 1 to 8; an RGB
// source is its YUV one with bit 7 set.
inline constexpr uint8_t kFrameBufferYuvXpt[kMaxChannels] = {0x08, 0x0F, 0x24, 0x25, 0x51, 0x52, 0x53, 0x54};
inline constexpr uint8_t kCscVideoYuvXpt[kMaxChannels] = {0x05, 0x10, 0x3A, 0x3C, 0x2C, 0x59, 0x5B, 0x5D};
inline constexpr uint8_t kCscKeyYuvXpt[kMaxChannels] = {0x0E, 0x11, 0x3B, 0x3D, 0x2D, 0x5A, 0x5C, 0x5E};
inline constexpr uint32_t kRgbXptBit = 0x80;
}  // namespace detail

// The number of a source; kInvalidOutputXpt for a channel beyond 7.
constexpr uint32_t output_xpt(OutputXptKind kind, uint32_t channel) {
  if (channel >= kMaxChannels) return kInvalidOutputXpt;
  switch (kind) {
    case OutputXptKind::FrameBufferYuv: return detail::kFrameBufferYuvXpt[channel];
    case OutputXptKind::FrameBufferRgb: return detail::kFrameBufferYuvXpt[channel] | detail::kRgbXptBit;
    case OutputXptKind::FrameBufferYuv425: return 0x70 + channel;
    case OutputXptKind::FrameBufferRgb425: return 0xF0 + channel;
    case OutputXptKind::CscVideoYuv: return detail::kCscVideoYuvXpt[channel];
    case OutputXptKind::CscVideoRgb: return detail::kCscVideoYuvXpt[channel] | detail::kRgbXptBit;
    case OutputXptKind::CscKeyYuv: return detail::kCscKeyYuvXpt[channel];
  }
  return kInvalidOutputXpt;
}
// The number of a sink; kInvalidInputXpt for a channel beyond 7.
constexpr uint32_t input_xpt(InputXptKind kind, uint32_t channel) {
  if (channel >= kMaxChannels) return kInvalidInputXpt;
  switch (kind) {
    case InputXptKind::CscVideoInput: return 0x11 + 2 * channel;
    case InputXptKind::CscKeyInput: return 0x12 + 2 * channel;
    case InputXptKind::SdiOutInput: return 0x2D + 2 * channel;
    case InputXptKind::SdiOutDs2Input: return 0x2E + 2 * channel;
  }
  return kInvalidInputXpt;
}
// Kind and channel of a crosspoint number; false for one we do not model.
bool decode_output_xpt(uint32_t xpt, OutputXptKind& kind, uint32_t& channel);
bool decode_input_xpt(uint32_t xpt, InputXptKind& kind, uint32_t& channel);

// Bytes of one frame slot of frame memory (a 1920 x 1080 x 4 frame fits).
inline constexpr uint64_t kFrameSlotBytes = 8u << 20;

// The device id of the device library's Io4K, whose features the default
// model has; a card with those features reports it.
inline constexpr uint32_t kDefaultDeviceId = 0x10478300;

// The card's model, as MORVANE_SIMCARD described it when the card was created.
struct Model {
  uint32_t frame_stores = 4;
  uint32_t sdi_outputs = 5;
  bool bidirectional_sdi = true;
  uint32_t ltc_inputs = 1;
  bool ltc_on_ref_port = true;
  bool ready = true;
  bool can_connect_rom = true;
  uint32_t frames = 16;               // frame slots of kFrameSlotBytes
  uint32_t ref_format = 10;           // video format whose rate LTC counts at
  uint32_t default_format = 10;       // every channel's video format at power-up
  std::vector<uint32_t> formats;      // NTV2 video formats the card can do
  uint32_t device_id = 0;  // 0: from the features (see kDefaultDeviceId)
};

struct ChannelState {
  uint32_t video_format = 0;
  uint32_t frame_buffer_format = 0;
  uint32_t mode = 0;
  uint32_t orientation = 0;
  uint32_t register_write_mode = 0;
  bool enabled = false;
  bool subscribed = false;              // output vertical events subscribed
  uint32_t output_frame = 0;            // effective now
  std::optional<uint32_t> pending_frame;  // set, not yet at its frame boundary
  uint64_t pending_at_ns = 0;           // CLOCK_MONOTONIC time it takes effect
};

struct SdiOutputState {
  bool transmit = false;
  uint32_t standard = 0;
  bool level_a_to_b = false;
  bool rgb_level_a = false;
  uint32_t source = kNoSource;  // output crosspoint connected to its input
  uint32_t key_source = kNoSource;  // ... to its second data stream input
};

struct Claim {
  bool held = false;
  uint32_t app_code = 0;
  int32_t pid = 0;  // 0: held by a process outside this machine (never dies)
  bool holder_alive = false;
};

// An 8-bit RGB picture, rows top first, 3 bytes per pixel.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// What an SDI output carries: the picture, or why there is none.
struct SdiPicture {
  bool ok = false;
  std::string error;          // empty when ok
  bool is_key = false;        // the key path: alpha as grey
  uint32_t frame_store = 0;   // the channel the route ends in
  uint32_t frame = 0;         // that channel's effective output frame
  Image image;
};

class CardView {
 public:
  // Opens the card created under this shared-memory name (the "shm" key of
  // MORVANE_SIMCARD, default "morvane-simcard") and index; null when no card
  // of that name exists. Does not create a card.
  static std::unique_ptr<CardView> open(std::string_view shm_name, uint32_t index = 0);
  // As open(), with the name MORVANE_SIMCARD gives (or the default).
  static std::unique_ptr<CardView> open_from_environment(uint32_t index = 0);
  // Creates the card (clean state) if it does not exist yet, from the model
  // text (same syntax as MORVANE_SIMCARD), and opens it. Null on a bad text.
  static std::unique_ptr<CardView> create(std::string_view model_text, uint32_t index = 0);
  ~CardView();
  CardView(const CardView&) = delete;
  CardView& operator=(const CardView&) = delete;

  const std::string& shm_name() const;
  Model model() const;
  // CLOCK_MONOTONIC, nanoseconds: the clock the card's frame timing follows.
  static uint64_t now_ns();
  // The first frame boundary of `channel` strictly after t (CLOCK_MONOTONIC ns).
  uint64_t next_frame_boundary(uint32_t channel, uint64_t t) const;
  // Frame period of `channel`'s current format, nanoseconds (rounded).
  uint64_t frame_period_ns(uint32_t channel) const;

  ChannelState channel(uint32_t channel) const;
  uint32_t effective_output_frame(uint32_t channel) const;
  // Copies bytes of frame slot `frame` from `offset`; empty when out of range.
  std::vector<uint8_t> read_frame(uint32_t frame, uint64_t offset, uint64_t bytes) const;
  // Writes into frame memory directly (test set-up); false when out of range.
  bool write_frame(uint32_t frame, uint64_t offset, const void* data, uint64_t bytes);

  SdiOutputState sdi_output(uint32_t output) const;
  // Output crosspoint connected to an input crosspoint (kNoSource if none).
  uint32_t route(uint32_t input_xpt) const;
  uint32_t reference() const;
  Claim claim() const;
  bool ltc_input_enabled() const;
  bool ltc_present(uint32_t input) const;
  // Connects or disconnects the signal on an LTC input (test set-up).
  void set_ltc_present(uint32_t input, bool present);
  // DMA buffers locked by all processes.
  uint32_t locked_buffer_count() const;

  // Follows SDI output <- converter <- frame store to the frame store's
  // effective output frame and converts it: the fill is the frame store's
  // RGB, the key (a route from the converter's key output) its alpha as grey.
  SdiPicture sdi_picture(uint32_t output) const;

  struct Impl;

 private:
  explicit CardView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes an 8-bit RGB PNG; false with *error set on failure.
bool write_png(const Image& image, const std::string& path, std::string* error);

// A shared-memory name no other test uses (prefix, pid and a counter).
std::string unique_shm_name(std::string_view prefix);
// Removes the card's shared memory (all indices up to 8); processes that have
// it open keep their mapping.
void remove_card(std::string_view shm_name);

// The MORVANE_SIMCARD value for a test card: "shm=<name>" plus extra lines.
std::string simcard_env(std::string_view shm_name, std::string_view extra = {});

}  // namespace morvane::sim
