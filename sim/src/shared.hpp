// Internals of the simulated card: its model text, the shared-memory layout
// and the attachment of one process to one card.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/sim/inspect.hpp"

namespace morvane::sim {

inline constexpr std::string_view kDefaultShmName = "morvane-simcard";
inline constexpr uint32_t kMaxCards = 8;
inline constexpr uint32_t kMaxFormats = 64;
inline constexpr uint32_t kMaxLtcInputs = 8;
inline constexpr uint32_t kMaxUsers = 64;
inline constexpr uint32_t kMaxLocks = 64;
inline constexpr uint32_t kInputKinds = 4;

// A named operation that fails for its calls first..last (1-based, counted
// per process).
struct FaultRule {
  std::string op;
  uint64_t first = 1;
  uint64_t last = UINT64_MAX;
};

struct CardModel {
  Model model;
  std::optional<std::pair<uint32_t, int32_t>> claimed_by;  // app code, pid
  std::vector<uint32_t> ltc_present;                       // inputs with a signal
  std::vector<FaultRule> faults;
};

struct SimConfig {
  std::string shm_name{kDefaultShmName};
  uint32_t cards = 1;
  std::vector<CardModel> card;  // one per card
};

// Parses MORVANE_SIMCARD's text (a file path when it holds no '=').
// nullopt with *error set when it cannot be used.
std::optional<SimConfig> parse_config(std::string_view text, std::string* error);
// The configuration of the environment; prints a diagnostic and gives
// nullopt on a bad value.
std::optional<SimConfig> config_from_environment();

// Format facts: frame rate num/den and scanning.
struct FormatInfo {
  uint32_t format;
  uint32_t rate_num;
  uint32_t rate_den;
  bool fields;  // interlaced or segmented: two fields per frame
};
const FormatInfo* find_format(uint32_t format);
const std::vector<uint32_t>& all_formats();

// ---- shared-memory layout (all plain data; offsets fixed by these structs) ----

inline constexpr uint64_t kMagic = 0x3143'4d53'5652'4f4dull;  // "MORVSMC1"
inline constexpr uint32_t kLayoutVersion = 2;
inline constexpr uint64_t kHeaderBytes = 64 * 1024;

struct ShmModel {
  uint32_t frame_stores, sdi_outputs, bidi, ltc_inputs, ltc_on_ref, ready, can_connect_rom;
  uint32_t frames, ref_format, default_format, device_id, num_formats;
  uint32_t formats[kMaxFormats];
};

struct ShmChannel {
  uint32_t video_format, frame_buffer_format, mode, orientation, write_mode;
  uint32_t enabled, subscribed;
  uint32_t current_frame, has_pending, pending_frame;
  uint64_t pending_at_ns;
};

struct ShmSdi {
  uint32_t transmit, standard, level_a_to_b, rgb_level_a;
};

struct ShmLock {
  int32_t pid;
  uint32_t pad;
  uint64_t address, bytes;
};

struct ShmHeader {
  std::atomic<uint64_t> magic;  // written last at creation
  std::atomic<int32_t> creator_pid;  // written first at creation
  uint32_t version;
  uint32_t header_bytes;
  uint64_t total_bytes;
  pthread_mutex_t mutex;  // process-shared, robust
  uint64_t epoch_ns;      // CLOCK_MONOTONIC at creation: frame 0 of every channel
  int32_t users[kMaxUsers];
  ShmModel model;
  uint32_t claim_held, claim_code;
  int32_t claim_pid;
  uint32_t reference, ltc_enable;
  uint32_t ltc_present[kMaxLtcInputs];
  ShmChannel channels[kMaxChannels];
  ShmSdi sdi[kMaxChannels];
  uint32_t routes[kInputKinds][kMaxChannels];  // input kind - 1, channel -> output xpt
  ShmLock locks[kMaxLocks];
};
static_assert(sizeof(ShmHeader) <= kHeaderBytes);

bool process_alive(int32_t pid);

// One process's mapping of one card.
struct SharedCard {
  std::string shm_name;
  uint32_t index = 0;
  int fd = -1;
  uint8_t* base = nullptr;
  uint64_t size = 0;
  bool registered = false;  // our pid is in the header's user list
  std::vector<FaultRule> faults;

  ShmHeader* header() const { return reinterpret_cast<ShmHeader*>(base); }
  uint8_t* frame_memory() const { return base + kHeaderBytes; }

  // Opens the card, creating it from `model` (clean state) when missing, or
  // re-initialising it when every process that used it has died. With
  // model null it only opens an existing card. Null on failure.
  static std::unique_ptr<SharedCard> attach(std::string_view shm_name, uint32_t index,
                                            const CardModel* model);
  ~SharedCard();

  class Guard {
   public:
    explicit Guard(ShmHeader* h);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ShmHeader* h_;
  };
  Guard lock() const { return Guard(header()); }

  // Counts a call of `op` and tells whether it is to fail.
  bool fault(std::string_view op) const;
};

std::string shm_path(std::string_view shm_name, uint32_t index);
Model model_of(const ShmModel& m);

// Frame timing, all CLOCK_MONOTONIC nanoseconds.
uint64_t monotonic_ns();
// Start of the first field (fields=true) or frame strictly after t.
uint64_t next_boundary(uint64_t epoch, const FormatInfo& f, bool fields, uint64_t t,
                       uint64_t* index_out);
// Commits a pending output frame whose boundary has passed.
void settle_output_frame(ShmChannel& ch, uint64_t now);

struct Rp188;
// SMPTE timecode of the n-th frame counted at num/den frames per second
// (drop-frame at 30000/1001), in RP188 BCD words.
Rp188 encode_timecode(uint64_t frames_counted, uint32_t num, uint32_t den);

// Gives the model its device id (from its contents unless set) and
// registers it so that feature queries by that id find it.
void register_model(Model& model);
const Model* registered_model(uint32_t device_id);

}  // namespace morvane::sim
