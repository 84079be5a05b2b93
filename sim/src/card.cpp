/*
 * Carries out the adapter's device calls as reads and writes of one ShmHeader in shared memory,
 * reached through shared_. Card::open() must succeed first: it reads the configuration, attaches
 * to that memory and registers the card's model, from which the free feature queries at the end
 * answer. Most calls begin with SIM_CALL, which checks for an injected fault and takes the card's
 * lock; they then check their arguments against the model and touch the header. No thread here
 * drives the frame timing: output frame latching, field waits and timecode are worked out from the
 * monotonic clock and the header's epoch_ns.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "morvane/sim/device.hpp"
#include "shared.hpp"

namespace morvane::sim {

namespace {

bool can_do_format(const ShmModel& m, uint32_t format) {
  // The second bound keeps the loop inside the array even if num_formats in shared memory is
  // larger than the array.
  for (uint32_t i = 0; i < m.num_formats && i < kMaxFormats; ++i) {
    if (m.formats[i] == format) return true;
  }
  return false;
}

void sleep_until(uint64_t t_ns) {
  timespec ts{static_cast<time_t>(t_ns / 1'000'000'000u), static_cast<long>(t_ns % 1'000'000'000u)};
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait, and a
  // deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// LTC rate of a reference format: above 30 frames per second LTC counts
// every second frame.
void ltc_rate(const FormatInfo& f, uint32_t& num, uint32_t& den) {
  num = f.rate_num;
  den = f.rate_den;
  // 60000/1001 becomes 30000/1001 and 50/1 becomes 25/1; exactly 30/1 stays as it is because the
  // comparison is strict.
  if (num > 30 * den) num /= 2;
}

uint32_t bcd_digit(uint32_t v) { return v % 10; }

// How long the driver waits for a vertical interrupt before giving up.
constexpr uint64_t kFieldWaitTimeoutNs = 50'000'000;

}  // namespace

Rp188 encode_timecode(uint64_t frames_counted, uint32_t num, uint32_t den) {
  // Rounds to the nearest whole rate: 30000/1001 gives (30000 + 500) / 1001 = 30 and is
  // drop-frame, while 24000/1001 gives 24 and is not.
  const uint64_t nominal = (num + den / 2) / den;  // 24, 25 or 30
  const bool drop = den == 1001 && nominal == 30;
  uint64_t n = frames_counted;
  if (drop) {
    // Drop-frame numbering: frame numbers 0 and 1 are skipped at the start of
    // every minute except each tenth.
    const uint64_t d = n / 17982, m = n % 17982;
    // Ten minutes hold 17982 real frames, and a minute with two skipped numbers holds 1798. Frame
    // 1800 has d = 0 and m = 1800, so n becomes 1802: one minute, frame number 2. Frame 17982 has
    // d = 1 and m = 0 and becomes 18000, ten minutes exactly. The test m > 1 keeps the unsigned m
    // - 2 from wrapping.
    n += 18 * d + (m > 1 ? 2 * ((m - 2) / 1798) : 0);
  }
  const uint32_t ff = static_cast<uint32_t>(n % nominal);
  const uint32_t ss = static_cast<uint32_t>(n / nominal % 60);
  const uint32_t mm = static_cast<uint32_t>(n / (nominal * 60) % 60);
  const uint32_t hh = static_cast<uint32_t>(n / (nominal * 3600) % 24);
  Rp188 r;
  // Each decimal digit gets its own byte. The tens of frames reach 2 at most, so bit 10 is free
  // for the drop-frame flag: 5 seconds and frame 29 with drop give 0x00050609.
  r.low = bcd_digit(ff) | (ff / 10) << 8 | (drop ? 1u << 10 : 0u) | bcd_digit(ss) << 16 |
          (ss / 10) << 24;
  r.high = bcd_digit(mm) | (mm / 10) << 8 | bcd_digit(hh) << 16 | (hh / 10) << 24;
  return r;
}

Card::Card() = default;
Card::~Card() = default;

// Declares h and guard in the caller's block, so the lock is held until that block ends and the
// macro can stand only once in it. The fault check comes before the lock and before the argument
// checks, so an injected failure changes nothing in the header.
#define SIM_CALL(op)                              \
  if (!shared_ || shared_->fault(op)) return false; \
  ShmHeader* h = shared_->header();               \
  auto guard = shared_->lock()

// Uses h, so it must follow SIM_CALL and runs under its lock. c refers to the shared state itself,
// not a copy. The limit is the model's frame store count, which may be below kMaxChannels.
#define SIM_CHANNEL(ch)                                  \
  if ((ch) >= h->model.frame_stores) return false;       \
  ShmChannel& c = h->channels[ch]

bool Card::open(uint32_t index) {
  auto cfg = config_from_environment();
  if (!cfg || index >= cfg->cards) return false;
  const CardModel& model = cfg->card[index];
  // A failure before this point leaves an earlier opened card in place; a failure after it leaves
  // this object not open.
  shared_.reset();
  // Fault rules are checked through a SharedCard, and none is attached yet, so a temporary one
  // carries them for this single check.
  SharedCard probe;
  probe.faults = model.faults;
  if (probe.fault("GetDeviceAtIndex")) return false;
  shared_ = SharedCard::attach(cfg->shm_name, index, &model);
  if (!shared_) return false;
  // The card may have been made from another process's description: its
  // feature queries follow the card's own model.
  Model live;
  {
    auto guard = shared_->lock();
    live = model_of(shared_->header()->model);
  }
  register_model(live);
  return true;
}

bool Card::is_device_ready(bool) {
  SIM_CALL("IsDeviceReady");
  return h->model.ready != 0;
}

bool Card::acquire_stream_for_application(uint32_t app_code, int32_t pid) {
  SIM_CALL("AcquireStreamForApplication");
  const bool ours = h->claim_held && h->claim_code == app_code && h->claim_pid == pid;
  // The same code and pid may claim again, and a claim whose process has died can be taken over.
  // The same pid with another code is refused while that process lives.
  if (h->claim_held && !ours && process_alive(h->claim_pid)) return false;
  h->claim_held = 1;
  h->claim_code = app_code;
  h->claim_pid = pid;
  return true;
}

bool Card::release_stream_for_application(uint32_t app_code, int32_t pid) {
  SIM_CALL("ReleaseStreamForApplication");
  // Releasing an unclaimed card succeeds, so a repeated release also returns true. A claim under
  // another code or pid stays in place and gives false.
  if (!h->claim_held) return true;
  if (h->claim_code != app_code || h->claim_pid != pid) return false;
  h->claim_held = 0;
  return true;
}

// SIM_CALL is not used because the result is an id: 0 means the card is not open, and no fault
// rule applies to this call.
uint32_t Card::get_device_id() {
  if (!shared_) return 0;
  auto guard = shared_->lock();
  return shared_->header()->model.device_id;
}

bool Card::subscribe_output_vertical_event(uint32_t channel) {
  SIM_CALL("SubscribeOutputVerticalEvent");
  SIM_CHANNEL(channel);
  c.subscribed = 1;
  return true;
}

bool Card::unsubscribe_output_vertical_event(uint32_t channel) {
  SIM_CALL("UnsubscribeOutputVerticalEvent");
  SIM_CHANNEL(channel);
  c.subscribed = 0;
  return true;
}

bool Card::set_register_write_mode(uint32_t mode, uint32_t channel) {
  SIM_CALL("SetRegisterWriteMode");
  SIM_CHANNEL(channel);
  if (mode > 2) return false;
  c.write_mode = mode;
  return true;
}

bool Card::set_video_format(uint32_t format, bool, bool, uint32_t channel) {
  SIM_CALL("SetVideoFormat");
  SIM_CHANNEL(channel);
  // The format must be in the format table as well as in the model's list, because frame timing
  // looks up its rate there. A refused format leaves the channel on its previous one.
  if (!find_format(format) || !can_do_format(h->model, format)) return false;
  c.video_format = format;
  return true;
}

bool Card::set_frame_buffer_format(uint32_t channel, uint32_t format, bool, uint32_t, uint32_t,
                                   uint32_t) {
  SIM_CALL("SetFrameBufferFormat");
  SIM_CHANNEL(channel);
  if (format >= 32) return false;
  c.frame_buffer_format = format;
  return true;
}

bool Card::set_mode(uint32_t channel, uint32_t mode, bool) {
  SIM_CALL("SetMode");
  SIM_CHANNEL(channel);
  if (mode > 1) return false;
  c.mode = mode;
  return true;
}

bool Card::set_frame_buffer_orientation(uint32_t channel, uint32_t orientation) {
  SIM_CALL("SetFrameBufferOrientation");
  SIM_CHANNEL(channel);
  if (orientation > 1) return false;
  c.orientation = orientation;
  return true;
}

bool Card::enable_channel(uint32_t channel) {
  SIM_CALL("EnableChannel");
  SIM_CHANNEL(channel);
  c.enabled = 1;
  return true;
}

bool Card::set_output_frame(uint32_t channel, uint32_t frame) {
  SIM_CALL("SetOutputFrame");
  SIM_CHANNEL(channel);
  if (frame >= h->model.frames) return false;
  const uint64_t now = monotonic_ns();
  // An earlier frame whose boundary has already passed must become current first; otherwise the
  // new pending frame would overwrite it and it would never have been shown as effective.
  settle_output_frame(c, now);
  const FormatInfo* f = find_format(c.video_format);
  // Write mode 2 takes effect at once and discards a pending frame. A format with no table entry
  // is treated alike, since no boundary can be computed for it.
  if (c.write_mode == 2 || !f) {
    c.current_frame = frame;
    c.has_pending = 0;
    return true;
  }
  // Register writes latch at the next frame (or field) boundary; a second
  // write before it replaces the first.
  c.pending_frame = frame;
  // Field boundaries count only in write mode 0 with a format that has fields. At 25 such frames
  // per second, a write 5 ms into a frame takes effect at 20 ms in mode 0 but at 40 ms in mode 1.
  c.pending_at_ns = next_boundary(h->epoch_ns, *f, c.write_mode == 0 && f->fields, now, nullptr);
  c.has_pending = 1;
  return true;
}

bool Card::set_sdi_transmit_enable(uint32_t channel, bool enable) {
  SIM_CALL("SetSDITransmitEnable");
  if (channel >= h->model.sdi_outputs) return false;
  // Ports that are not bidirectional always transmit.
  if (h->model.bidi) h->sdi[channel].transmit = enable;
  return true;
}

bool Card::set_sdi_output_standard(uint16_t output, uint32_t standard) {
  SIM_CALL("SetSDIOutputStandard");
  if (output >= h->model.sdi_outputs || standard >= 16) return false;
  h->sdi[output].standard = standard;
  return true;
}

bool Card::set_sdi_out_level_a_to_level_b_conversion(uint16_t output, bool enable) {
  SIM_CALL("SetSDIOutLevelAtoLevelBConversion");
  if (output >= h->model.sdi_outputs) return false;
  h->sdi[output].level_a_to_b = enable;
  return true;
}

bool Card::set_sdi_out_rgb_level_a_conversion(uint16_t output, bool enable) {
  SIM_CALL("SetSDIOutRGBLevelAConversion");
  if (output >= h->model.sdi_outputs) return false;
  h->sdi[output].rgb_level_a = enable;
  return true;
}

bool Card::has_can_connect_rom() {
  SIM_CALL("HasCanConnectROM");
  return h->model.can_connect_rom != 0;
}

bool Card::connect(uint32_t input_xpt, uint32_t output_xpt, bool validate) {
  SIM_CALL("Connect");
  InputXptKind in{};
  uint32_t in_ch = 0;
  if (!decode_input_xpt(input_xpt, in, in_ch)) return false;
  OutputXptKind out{};
  uint32_t out_ch = 0;
  // kNoSource means disconnect and has nothing to decode. Other numbers must decode even without
  // validate, but then they are not checked against the model's channel counts.
  if (output_xpt != kNoSource && !decode_output_xpt(output_xpt, out, out_ch)) return false;
  if (validate && output_xpt != kNoSource) {
    const bool sdi_sink = in == InputXptKind::SdiOutInput || in == InputXptKind::SdiOutDs2Input;
    if (in_ch >= (sdi_sink ? h->model.sdi_outputs : h->model.frame_stores)) return false;
    if (out_ch >= h->model.frame_stores) return false;
    // Depends on the order of OutputXptKind, where the converter outputs follow the frame buffer
    // ones; a new kind has to keep that split.
    const bool from_csc = out >= OutputXptKind::CscVideoYuv;
    // Converters take frame stores; SDI outputs take converters or YUV frame stores.
    if (!sdi_sink && from_csc) return false;
    if (sdi_sink && !from_csc && out != OutputXptKind::FrameBufferYuv &&
        out != OutputXptKind::FrameBufferYuv425) {
      return false;
    }
  }
  // The kinds start at 1, so row 0 belongs to CscVideoInput. A sink has one entry, so a new
  // connection replaces the old one.
  h->routes[static_cast<uint32_t>(in) - 1][in_ch] = output_xpt;
  return true;
}

bool Card::set_reference(uint32_t source, bool) {
  SIM_CALL("SetReference");
  if (source >= 18) return false;
  h->reference = source;
  return true;
}

bool Card::get_reference(uint32_t& source) {
  SIM_CALL("GetReference");
  source = h->reference;
  return true;
}

bool Card::dma_buffer_lock(const void* buffer, uint64_t bytes, bool, bool) {
  SIM_CALL("DMABufferLock");
  if (!buffer || bytes == 0) return false;
  const auto addr = reinterpret_cast<uint64_t>(buffer);
  ShmLock* free_slot = nullptr;
  // The search goes on past a free slot because this process may hold the same address further on.
  // That entry then gets the new size, so a buffer is never entered twice. A full table gives
  // false.
  for (auto& l : h->locks) {
    if (l.pid == getpid() && l.address == addr) {
      l.bytes = bytes;
      return true;
    }
    if (l.pid == 0 && !free_slot) free_slot = &l;
  }
  if (!free_slot) return false;
  *free_slot = ShmLock{getpid(), 0, addr, bytes};
  return true;
}

bool Card::dma_buffer_unlock(const void* buffer, uint64_t bytes) {
  SIM_CALL("DMABufferUnlock");
  const auto addr = reinterpret_cast<uint64_t>(buffer);
  for (auto& l : h->locks) {
    // The size must equal the last one locked: after locking an address with 4096 and again with
    // 8192 bytes, only 8192 unlocks it.
    if (l.pid == getpid() && l.address == addr && l.bytes == bytes) {
      l = ShmLock{};
      return true;
    }
  }
  return false;
}

bool Card::dma_buffer_unlock_all() {
  SIM_CALL("DMABufferUnlockAll");
  for (auto& l : h->locks) {
    if (l.pid == getpid()) l = ShmLock{};
  }
  return true;
}

bool Card::dma_write_frame(uint32_t frame, const uint32_t* buffer, uint32_t bytes) {
  // Declared outside the inner block so that it outlives the lock, which is released at the
  // closing brace.
  uint8_t* dest = nullptr;
  {
    SIM_CALL("DMAWriteFrame");
    if (frame >= h->model.frames || bytes > kFrameSlotBytes || (!buffer && bytes)) return false;
    dest = shared_->frame_memory() + uint64_t{frame} * kFrameSlotBytes;
  }
  // The copy runs outside the lock, as a transfer runs beside register access.
  std::memcpy(dest, buffer, bytes);
  return true;
}

bool Card::wait_for_output_field_id(uint32_t field, uint32_t channel) {
  if (!shared_) return false;
  // The start of the asked field, or nothing when the wait cannot be met.
  auto next_field = [&]() -> std::optional<uint64_t> {
    // Each return from this lambda releases the lock, so the sleep below does not hold up other
    // callers.
    if (shared_->fault("WaitForOutputFieldID")) return std::nullopt;
    ShmHeader* h = shared_->header();
    auto guard = shared_->lock();
    if (channel >= h->model.frame_stores || field > 1) return std::nullopt;
    const FormatInfo* f = find_format(h->channels[channel].video_format);
    if (!f) return std::nullopt;
    uint64_t k = 0;
    // At 50 fields per second, asking for field 1 when boundary 8 comes next moves on to boundary
    // 9, 20 ms later. A format without fields accepts 0 or 1 and waits for its next frame either
    // way.
    uint64_t until = next_boundary(h->epoch_ns, *f, f->fields, monotonic_ns(), &k);
    // Interlaced and segmented: boundary k starts field k % 2.
    if (f->fields && k % 2 != field) until = next_boundary(h->epoch_ns, *f, true, until, nullptr);
    return until;
  };
  const std::optional<uint64_t> until = next_field();
  // A wait that cannot be met ends as the driver's does, when its event wait
  // times out: a caller that ignores the result is paced, not spun.
  sleep_until(until.value_or(monotonic_ns() + kFieldWaitTimeoutNs));
  return until.has_value();
}

bool Card::set_ltc_input_enable(bool enable) {
  SIM_CALL("SetLTCInputEnable");
  h->ltc_enable = enable;
  return true;
}

namespace {
// Does not check input against the model; callers do so first, as it indexes ltc_present directly.
bool ltc_signal(const ShmHeader* h, uint16_t input) {
  // A single input shared with the reference port hears LTC only when enabled.
  const bool on_ref_port = h->model.ltc_on_ref && h->model.ltc_inputs == 1;
  return h->ltc_present[input] && (!on_ref_port || h->ltc_enable);
}
}  // namespace

bool Card::get_ltc_input_present(bool& present, uint16_t input) {
  SIM_CALL("GetLTCInputPresent");
  if (input >= h->model.ltc_inputs) return false;
  present = ltc_signal(h, input);
  return true;
}

bool Card::read_analog_ltc_input(uint16_t input, Rp188& record) {
  SIM_CALL("ReadAnalogLTCInput");
  if (input >= h->model.ltc_inputs || !ltc_signal(h, input)) return false;
  const FormatInfo* f = find_format(h->model.ref_format);
  if (!f) return false;
  uint32_t num = 0, den = 0;
  ltc_rate(*f, num, den);
  const FormatInfo rate{f->format, num, den, false};
  uint64_t k = 0;
  next_boundary(h->epoch_ns, rate, false, monotonic_ns(), &k);
  // k numbers the coming boundary, so k - 1 is the frame now running. Counting from the shared
  // epoch_ns gives every process the same timecode.
  record = encode_timecode(k - 1, num, den);
  return true;
}

// This and the queries below take no Card: they look up a model registered by Card::open() or
// parse_config(), so one of these has to run first.
uint16_t device_num_video_outputs(uint32_t id) {
  const Model* m = registered_model(id);
  return m ? static_cast<uint16_t>(m->sdi_outputs) : 0;
}
uint16_t device_num_frame_stores(uint32_t id) {
  const Model* m = registered_model(id);
  return m ? static_cast<uint16_t>(m->frame_stores) : 0;
}
bool device_has_bidirectional_sdi(uint32_t id) {
  const Model* m = registered_model(id);
  return m && m->bidirectional_sdi;
}
bool device_can_do_video_format(uint32_t id, uint32_t format) {
  const Model* m = registered_model(id);
  if (!m) return false;
  for (auto f : m->formats) {
    if (f == format) return true;
  }
  return false;
}
bool device_can_do_ltc_in_on_ref_port(uint32_t id) {
  const Model* m = registered_model(id);
  return m && m->ltc_on_ref_port;
}
uint16_t device_num_ltc_inputs(uint32_t id) {
  const Model* m = registered_model(id);
  return m ? static_cast<uint16_t>(m->ltc_inputs) : 0;
}

}  // namespace morvane::sim
