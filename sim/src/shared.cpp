#include "shared.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace morvane::sim {

namespace {
__extension__ typedef unsigned __int128 u128;

const FormatInfo kFormats[] = {
    {1, 25, 1, true},          {2, 30000, 1001, true},   {3, 30, 1, true},
    {6, 24000, 1001, true},    {7, 24, 1, true},         {8, 30000, 1001, false},
    {9, 30, 1, false},         {10, 25, 1, false},       {11, 24000, 1001, false},
    {12, 24, 1, false},        {23, 50, 1, false},       {24, 60000, 1001, false},
    {25, 60, 1, false},        {28, 25, 1, true},        {29, 30000, 1001, true},
    {30, 30, 1, true},
};

std::mutex g_registry_mutex;
std::map<uint32_t, Model>& registry() {
  static std::map<uint32_t, Model> r;
  return r;
}

std::mutex g_fault_mutex;
std::map<std::string, uint64_t, std::less<>>& fault_counts() {
  static std::map<std::string, uint64_t, std::less<>> c;
  return c;
}

void init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Power-up state; the model and epoch are kept by the caller.
void reset_state(ShmHeader* h, const CardModel& cm) {
  const Model& m = cm.model;
  ShmModel& sm = h->model;
  sm = ShmModel{};
  sm.frame_stores = m.frame_stores;
  sm.sdi_outputs = m.sdi_outputs;
  sm.bidi = m.bidirectional_sdi;
  sm.ltc_inputs = m.ltc_inputs;
  sm.ltc_on_ref = m.ltc_on_ref_port;
  sm.ready = m.ready;
  sm.can_connect_rom = m.can_connect_rom;
  sm.frames = m.frames;
  sm.ref_format = m.ref_format;
  sm.default_format = m.default_format;
  sm.device_id = m.device_id;
  sm.num_formats = static_cast<uint32_t>(m.formats.size());
  for (size_t i = 0; i < m.formats.size() && i < kMaxFormats; ++i) sm.formats[i] = m.formats[i];

  h->claim_held = cm.claimed_by.has_value();
  h->claim_code = cm.claimed_by ? cm.claimed_by->first : 0;
  h->claim_pid = cm.claimed_by ? cm.claimed_by->second : 0;
  h->reference = 3;  // free run until told otherwise
  h->ltc_enable = 0;
  std::memset(h->ltc_present, 0, sizeof h->ltc_present);
  for (auto k : cm.ltc_present) {
    if (k < kMaxLtcInputs) h->ltc_present[k] = 1;
  }
  for (uint32_t c = 0; c < kMaxChannels; ++c) {
    h->channels[c] = ShmChannel{};
    h->channels[c].video_format = m.default_format;
    h->channels[c].write_mode = 1;  // sync to frame
    h->sdi[c] = ShmSdi{};
    h->sdi[c].transmit = m.bidirectional_sdi ? 0 : 1;  // bidirectional ports start as inputs
  }
  std::memset(h->routes, 0, sizeof h->routes);
  std::memset(h->locks, 0, sizeof h->locks);
}

void add_user(ShmHeader* h) {
  for (auto& u : h->users) {
    if (u == 0) {
      u = getpid();
      return;
    }
  }
}

// Drops users that have died; true when someone is still alive.
bool prune_users(ShmHeader* h) {
  bool any = false;
  for (auto& u : h->users) {
    if (u != 0 && !process_alive(u)) u = 0;
    any = any || u != 0;
  }
  return any;
}

}  // namespace

const FormatInfo* find_format(uint32_t format) {
  for (const auto& f : kFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

const std::vector<uint32_t>& all_formats() {
  static const std::vector<uint32_t> all = [] {
    std::vector<uint32_t> v;
    for (const auto& f : kFormats) v.push_back(f.format);
    return v;
  }();
  return all;
}

bool process_alive(int32_t pid) {
  if (pid <= 0) return pid == 0;  // 0: a holder outside this machine
  return kill(pid, 0) == 0 || errno == EPERM;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t next_boundary(uint64_t epoch, const FormatInfo& f, bool fields, uint64_t t,
                       uint64_t* index_out) {
  // Boundary k lies at epoch + ceil(k * den * 1e9 / num'), num' = num or 2 num.
  const u128 num = static_cast<u128>(f.rate_num) * (fields ? 2 : 1);
  const u128 den_ns = static_cast<u128>(f.rate_den) * 1'000'000'000u;
  const u128 elapsed = t > epoch ? t - epoch : 0;
  u128 k = elapsed * num / den_ns + 1;
  auto at = [&](u128 i) { return static_cast<uint64_t>((i * den_ns + num - 1) / num); };
  while (k > 1 && at(k - 1) > elapsed) --k;  // ceil may put boundary k-1 after t
  if (t < epoch) k = 0;
  if (index_out) *index_out = static_cast<uint64_t>(k);
  return epoch + at(k);
}

void settle_output_frame(ShmChannel& ch, uint64_t now) {
  if (ch.has_pending && now >= ch.pending_at_ns) {
    ch.current_frame = ch.pending_frame;
    ch.has_pending = 0;
  }
}

Model model_of(const ShmModel& m) {
  Model out;
  out.frame_stores = m.frame_stores;
  out.sdi_outputs = m.sdi_outputs;
  out.bidirectional_sdi = m.bidi;
  out.ltc_inputs = m.ltc_inputs;
  out.ltc_on_ref_port = m.ltc_on_ref;
  out.ready = m.ready;
  out.can_connect_rom = m.can_connect_rom;
  out.frames = m.frames;
  out.ref_format = m.ref_format;
  out.default_format = m.default_format;
  out.device_id = m.device_id;
  out.formats.assign(m.formats, m.formats + std::min(m.num_formats, kMaxFormats));
  return out;
}

namespace {
// The features that the device library's per-model tables answer for.
bool same_features(const Model& a, const Model& b) {
  return a.frame_stores == b.frame_stores && a.sdi_outputs == b.sdi_outputs &&
         a.bidirectional_sdi == b.bidirectional_sdi && a.ltc_inputs == b.ltc_inputs &&
         a.ltc_on_ref_port == b.ltc_on_ref_port && a.formats.size() == b.formats.size() &&
         std::is_permutation(a.formats.begin(), a.formats.end(), b.formats.begin());
}
}  // namespace

void register_model(Model& model) {
  Model defaults;
  defaults.formats = all_formats();
  if (model.device_id == 0 && same_features(model, defaults)) model.device_id = kDefaultDeviceId;
  if (model.device_id == 0) {
    // Other features get a made-up id (high half "MS"), from FNV-1a over
    // the features, so one model always gets one id.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint32_t v) {
      for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 16777619u;
    };
    mix(model.frame_stores);
    mix(model.sdi_outputs);
    mix(model.bidirectional_sdi);
    mix(model.ltc_inputs);
    mix(model.ltc_on_ref_port);
    for (auto f : model.formats) mix(f);
    model.device_id = 0x4D530000u | (h & 0xFFFFu);
  }
  // First registration wins and entries never change, so the pointers that
  // feature queries read stay valid and unchanging while other threads run.
  std::lock_guard lock(g_registry_mutex);
  registry().try_emplace(model.device_id, model);
}

const Model* registered_model(uint32_t device_id) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(device_id);
  return it == registry().end() ? nullptr : &it->second;  // entries are never erased
}

std::string shm_path(std::string_view shm_name, uint32_t index) {
  return fmt::format("/{}-{}", shm_name, index);
}

SharedCard::Guard::Guard(ShmHeader* h) : h_(h) {
  if (pthread_mutex_lock(&h_->mutex) == EOWNERDEAD) {
    // A process died inside a call; every call leaves the state valid at
    // each store, so the state is usable as it is.
    pthread_mutex_consistent(&h_->mutex);
  }
}

SharedCard::Guard::~Guard() { pthread_mutex_unlock(&h_->mutex); }

std::unique_ptr<SharedCard> SharedCard::attach(std::string_view shm_name, uint32_t index,
                                               const CardModel* model) {
  const std::string path = shm_path(shm_name, index);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto card = std::make_unique<SharedCard>();
    card->shm_name = std::string(shm_name);
    card->index = index;
    if (model) card->faults = model->faults;

    if (model) {
      card->fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (card->fd >= 0) {
        card->size = kHeaderBytes + uint64_t{model->model.frames} * kFrameSlotBytes;
        // Frame memory stays sparse: untouched slots cost nothing.
        if (ftruncate(card->fd, static_cast<off_t>(card->size)) != 0) {
          shm_unlink(path.c_str());
          return nullptr;
        }
        void* p = mmap(nullptr, card->size, PROT_READ | PROT_WRITE, MAP_SHARED, card->fd, 0);
        if (p == MAP_FAILED) {
          shm_unlink(path.c_str());
          return nullptr;
        }
        card->base = static_cast<uint8_t*>(p);
        ShmHeader* h = card->header();
        h->creator_pid.store(getpid(), std::memory_order_release);
        h->version = kLayoutVersion;
        h->header_bytes = kHeaderBytes;
        h->total_bytes = card->size;
        init_mutex(&h->mutex);
        h->epoch_ns = monotonic_ns();
        reset_state(h, *model);
        add_user(h);
        card->registered = true;
        h->magic.store(kMagic, std::memory_order_release);
        return card;
      }
      if (errno != EEXIST) return nullptr;
    }

    card->fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (card->fd < 0) {
      if (errno == ENOENT && model) continue;  // removed meanwhile: create it
      return nullptr;
    }
    // Wait for the creator to finish (it writes the magic last).
    bool usable = false;
    for (int i = 0; i < 400 && !usable; ++i) {
      struct stat st{};
      if (fstat(card->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kHeaderBytes) {
        if (!card->base) {
          card->size = static_cast<uint64_t>(st.st_size);
          void* p = mmap(nullptr, card->size, PROT_READ | PROT_WRITE, MAP_SHARED, card->fd, 0);
          if (p == MAP_FAILED) return nullptr;
          card->base = static_cast<uint8_t*>(p);
        }
        const ShmHeader* h = card->header();
        usable = h->magic.load(std::memory_order_acquire) == kMagic;
        const int32_t creator = h->creator_pid.load(std::memory_order_acquire);
        if (!usable && creator != 0 && !process_alive(creator)) break;  // died half-way
      }
      if (!usable) usleep(5000);
    }
    ShmHeader* h = card->base ? card->header() : nullptr;
    if (!usable || h->version != kLayoutVersion || h->header_bytes != kHeaderBytes ||
        h->total_bytes != card->size) {
      // Left half-made by a creator that died, or from another layout.
      if (!model) return nullptr;
      shm_unlink(path.c_str());
      continue;
    }
    {
      Guard g(h);
      if (!prune_users(h) && model) {
        // Every process that used the card is gone: start it afresh, so a
        // dead run's state never leaks into the next one.
        if (uint64_t{model->model.frames} * kFrameSlotBytes + kHeaderBytes != card->size) {
          shm_unlink(path.c_str());  // a different frame count: make the file anew
          continue;
        }
        h->epoch_ns = monotonic_ns();
        reset_state(h, *model);
        std::memset(h->users, 0, sizeof h->users);
        // Clear frame memory too, releasing its pages.
        fallocate(card->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(kHeaderBytes), static_cast<off_t>(card->size - kHeaderBytes));
      }
      add_user(h);
      card->registered = true;
    }
    return card;
  }
  return nullptr;
}

SharedCard::~SharedCard() {
  if (base && registered) {
    {
      Guard g(header());
      for (auto& u : header()->users) {
        if (u == getpid()) {
          u = 0;
          break;
        }
      }
    }
  }
  if (base) munmap(base, size);
  if (fd >= 0) close(fd);
}

bool SharedCard::fault(std::string_view op) const {
  std::lock_guard lock(g_fault_mutex);
  auto it = fault_counts().find(op);
  if (it == fault_counts().end()) it = fault_counts().emplace(std::string(op), 0).first;
  const uint64_t n = ++it->second;
  for (const auto& r : faults) {
    if (r.op == op && n >= r.first && n <= r.last) return true;
  }
  return false;
}

void reset_fault_counters() {
  std::lock_guard lock(g_fault_mutex);
  fault_counts().clear();
}

}  // namespace morvane::sim
