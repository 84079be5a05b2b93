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

// Our crosspoint numbering. Output crosspoints (signal sources) are
// kind << 4 | channel, input crosspoints (sinks) kind << 8 | channel, for
// channels 0..7; 0 is "nothing connected". The device's invalid values are
// 0xFF and 0xFFFFFFFF.
enum class OutputXptKind : uint32_t {
  FrameBufferYuv = 1,
  FrameBufferRgb = 2,
  FrameBufferYuv425 = 3,
  FrameBufferRgb425 = 4,
  CscVideoYuv = 5,
  CscVideoRgb = 6,
  CscKeyYuv = 7,
  CscKeyRgb = 8,
};
enum class InputXptKind : uint32_t {
  CscVideoInput = 1,
  CscKeyInput = 2,
  SdiOutInput = 3,
  SdiOutDs2Input = 4,
};
inline constexpr uint32_t kMaxChannels = 8;
inline constexpr uint32_t kNoSource = 0;
constexpr uint32_t output_xpt(OutputXptKind kind, uint32_t channel) {
  return static_cast<uint32_t>(kind) << 4 | channel;
}
constexpr uint32_t input_xpt(InputXptKind kind, uint32_t channel) {
  return static_cast<uint32_t>(kind) << 8 | channel;
}

// Bytes of one frame slot of frame memory (a 1920 x 1080 x 4 frame fits).
inline constexpr uint64_t kFrameSlotBytes = 8u << 20;

// The card's model, as MORVANE_SIMCARD described it when the card was created.
struct Model {
  uint32_t frame_stores = 4;
  uint32_t sdi_outputs = 4;
  bool bidirectional_sdi = true;
  uint32_t ltc_inputs = 1;
  bool ltc_on_ref_port = true;
  bool ready = true;
  bool can_connect_rom = true;
  uint32_t frames = 16;               // frame slots of kFrameSlotBytes
  uint32_t ref_format = 10;           // video format whose rate LTC counts at
  uint32_t default_format = 10;       // every channel's video format at power-up
  std::vector<uint32_t> formats;      // NTV2 video formats the card can do
  uint32_t device_id = 0;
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
