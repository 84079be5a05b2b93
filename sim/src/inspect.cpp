/*
 * Reads a simulated card's state straight from its shared memory and renders what an SDI output
 * shows as an RGB image. Each view holds one attachment to a card; state getters take the card's
 * process-shared lock, copy fields into plain values and let go. That mutex is not recursive, so a
 * method built from other getters must not hold it while calling them. The picture code is such a
 * method: it walks from output to source to frame store to frame bytes under separate locks, so
 * the card may change between steps.
 */
#include "morvane/sim/inspect.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <png.h>

#include "morvane/sim/device.hpp"
#include "shared.hpp"

namespace morvane::sim {

struct CardView::Impl {
  std::unique_ptr<SharedCard> card;
};

CardView::CardView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header does
// not have.
CardView::~CardView() = default;

std::unique_ptr<CardView> CardView::open(std::string_view shm_name, uint32_t index) {
  // The null model means an existing card is opened and never created or reset. Attaching still
  // enters our pid in the user list, so while this view lives, another process attaching with a
  // model will not re-initialise the card.
  auto card = SharedCard::attach(shm_name, index, nullptr);
  if (!card) return nullptr;
  return std::unique_ptr<CardView>(new CardView(std::make_unique<Impl>(Impl{std::move(card)})));
}

std::unique_ptr<CardView> CardView::open_from_environment(uint32_t index) {
  auto cfg = config_from_environment();
  return cfg ? open(cfg->shm_name, index) : nullptr;
}

std::unique_ptr<CardView> CardView::create(std::string_view model_text, uint32_t index) {
  std::string error;
  auto cfg = parse_config(model_text, &error);
  if (!cfg || index >= cfg->cards) return nullptr;
  // The index test above guards the subscript. A missing card, or one whose users have all died,
  // starts from this model; a card still in use keeps its own model and state.
  auto card = SharedCard::attach(cfg->shm_name, index, &cfg->card[index]);
  if (!card) return nullptr;
  card->faults.clear();  // fault rules are for the device's users, not for inspection
  return std::unique_ptr<CardView>(new CardView(std::make_unique<Impl>(Impl{std::move(card)})));
}

const std::string& CardView::shm_name() const { return impl_->card->shm_name; }

Model CardView::model() const {
  auto g = impl_->card->lock();
  return model_of(impl_->card->header()->model);
}

uint64_t CardView::now_ns() { return monotonic_ns(); }

// Gives the first frame start strictly after t, or 0 for an unknown channel or format. At 25
// frames per second, t = epoch + 40,000,000 lies on boundary 1, so the result is epoch +
// 80,000,000. A t before the epoch gives the epoch itself.
uint64_t CardView::next_frame_boundary(uint32_t channel, uint64_t t) const {
  auto g = impl_->card->lock();
  const ShmHeader* h = impl_->card->header();
  if (channel >= kMaxChannels) return 0;
  const FormatInfo* f = find_format(h->channels[channel].video_format);
  return f ? next_boundary(h->epoch_ns, *f, false, t, nullptr) : 0;
}

uint64_t CardView::frame_period_ns(uint32_t channel) const {
  auto g = impl_->card->lock();
  const ShmHeader* h = impl_->card->header();
  if (channel >= kMaxChannels) return 0;
  const FormatInfo* f = find_format(h->channels[channel].video_format);
  // Adding half the divisor rounds to the nearest nanosecond: 30000/1001 gives 33,366,667. Summing
  // this period drifts from the true boundaries, so take those from next_frame_boundary.
  return f ? (uint64_t{f->rate_den} * 1'000'000'000u + f->rate_num / 2) / f->rate_num : 0;
}

ChannelState CardView::channel(uint32_t channel) const {
  auto g = impl_->card->lock();
  ShmHeader* h = impl_->card->header();
  ChannelState s;
  if (channel >= kMaxChannels) return s;
  ShmChannel& c = h->channels[channel];
  // This writes to shared memory although the method is const. Without it, a flip whose time has
  // passed would still be reported as pending and output_frame would be stale.
  settle_output_frame(c, monotonic_ns());
  s.video_format = c.video_format;
  s.frame_buffer_format = c.frame_buffer_format;
  s.mode = c.mode;
  s.orientation = c.orientation;
  s.register_write_mode = c.write_mode;
  s.enabled = c.enabled;
  s.subscribed = c.subscribed;
  s.output_frame = c.current_frame;
  if (c.has_pending) {
    s.pending_frame = c.pending_frame;
    s.pending_at_ns = c.pending_at_ns;
  }
  return s;
}

uint32_t CardView::effective_output_frame(uint32_t ch) const { return channel(ch).output_frame; }

std::vector<uint8_t> CardView::read_frame(uint32_t frame, uint64_t offset, uint64_t bytes) const {
  const uint32_t frames = model().frames;
  // Testing offset first keeps the subtraction from wrapping, and subtracting avoids the overflow
  // of offset + bytes: offset 16 with bytes 2^64 - 8 would add up to 8 and pass.
  if (frame >= frames || offset > kFrameSlotBytes || bytes > kFrameSlotBytes - offset) return {};
  const uint8_t* src = impl_->card->frame_memory() + uint64_t{frame} * kFrameSlotBytes + offset;
  return std::vector<uint8_t>(src, src + bytes);
}

bool CardView::write_frame(uint32_t frame, uint64_t offset, const void* data, uint64_t bytes) {
  const uint32_t frames = model().frames;
  if (frame >= frames || offset > kFrameSlotBytes || bytes > kFrameSlotBytes - offset) return false;
  std::memcpy(impl_->card->frame_memory() + uint64_t{frame} * kFrameSlotBytes + offset, data, bytes);
  return true;
}

SdiOutputState CardView::sdi_output(uint32_t output) const {
  auto g = impl_->card->lock();
  const ShmHeader* h = impl_->card->header();
  SdiOutputState s;
  if (output >= kMaxChannels) return s;
  s.transmit = h->sdi[output].transmit;
  s.standard = h->sdi[output].standard;
  s.level_a_to_b = h->sdi[output].level_a_to_b;
  s.rgb_level_a = h->sdi[output].rgb_level_a;
  // Input kinds count from 1 and table rows from 0, hence the minus one.
  s.source = h->routes[static_cast<uint32_t>(InputXptKind::SdiOutInput) - 1][output];
  s.key_source = h->routes[static_cast<uint32_t>(InputXptKind::SdiOutDs2Input) - 1][output];
  return s;
}

uint32_t CardView::route(uint32_t input) const {
  InputXptKind kind{};
  uint32_t ch = 0;
  // A number that names no input gives the same answer as an input with nothing routed to it.
  if (!decode_input_xpt(input, kind, ch)) return kNoSource;
  auto g = impl_->card->lock();
  return impl_->card->header()->routes[static_cast<uint32_t>(kind) - 1][ch];
}

uint32_t CardView::reference() const {
  auto g = impl_->card->lock();
  return impl_->card->header()->reference;
}

Claim CardView::claim() const {
  auto g = impl_->card->lock();
  const ShmHeader* h = impl_->card->header();
  Claim c;
  c.held = h->claim_held;
  c.app_code = h->claim_code;
  c.pid = h->claim_pid;
  // The claim stays held when its process dies, so liveness is asked separately. Pid 0 counts as
  // alive.
  c.holder_alive = c.held && process_alive(c.pid);
  return c;
}

bool CardView::ltc_input_enabled() const {
  auto g = impl_->card->lock();
  return impl_->card->header()->ltc_enable;
}

bool CardView::ltc_present(uint32_t input) const {
  auto g = impl_->card->lock();
  return input < kMaxLtcInputs && impl_->card->header()->ltc_present[input];
}

void CardView::set_ltc_present(uint32_t input, bool present) {
  auto g = impl_->card->lock();
  if (input < kMaxLtcInputs) impl_->card->header()->ltc_present[input] = present;
}

uint32_t CardView::locked_buffer_count() const {
  auto g = impl_->card->lock();
  uint32_t n = 0;
  // A slot with pid 0 is free. Slots left by dead processes are counted too.
  for (const auto& l : impl_->card->header()->locks) n += l.pid != 0;
  return n;
}

SdiPicture CardView::sdi_picture(uint32_t output) const {
  SdiPicture pic;
  auto fail = [&pic](std::string why) {
    pic.error = std::move(why);
    return pic;
  };
  const Model m = model();
  if (output >= m.sdi_outputs) return fail(fmt::format("the card has no SDI output {}", output));
  const SdiOutputState sdi = sdi_output(output);
  if (!sdi.transmit) return fail(fmt::format("SDI output {} is not set to transmit", output));
  if (sdi.source == kNoSource) return fail(fmt::format("nothing is routed to SDI output {}", output));

  OutputXptKind kind{};
  uint32_t ch = 0;
  if (!decode_output_xpt(sdi.source, kind, ch)) {
    return fail(fmt::format("SDI output {} is fed by source {:#x}, which cannot be shown", output, sdi.source));
  }
  uint32_t fb = ch;
  if (kind >= OutputXptKind::CscVideoYuv) {
    // Must be set before the second decode below overwrites kind. The comparison above relies on
    // enum order: converter outputs start at CscVideoYuv and frame store outputs come before it.
    pic.is_key = kind == OutputXptKind::CscKeyYuv;
    // The converter's key comes from the alpha of its video input.
    const uint32_t fb_src = route(input_xpt(InputXptKind::CscVideoInput, ch));
    if (fb_src == kNoSource) return fail(fmt::format("nothing is routed to converter {}", ch));
    // Follows one converter only; a converter fed by another is refused. On success fb becomes the
    // frame store's number.
    if (!decode_output_xpt(fb_src, kind, fb) || kind >= OutputXptKind::CscVideoYuv) {
      return fail(fmt::format("converter {} is not fed by a frame store", ch));
    }
  }
  if (fb >= m.frame_stores) return fail(fmt::format("the card has no frame store {}", fb));
  const ChannelState cs = channel(fb);
  if (!cs.enabled) return fail(fmt::format("frame store {} is not enabled", fb));
  if (cs.mode != 0) return fail(fmt::format("frame store {} is not in display mode", fb));
  const FormatDescriptor geo(cs.video_format, cs.frame_buffer_format, 0);
  // Checked before reading, because a zero-byte read returns an empty vector and would be mistaken
  // for a frame outside memory.
  if (geo.total_bytes() == 0) {
    return fail(fmt::format("frame store {} holds format {} / pixel format {}, which cannot be shown", fb,
                            cs.video_format, cs.frame_buffer_format));
  }
  pic.frame_store = fb;
  pic.frame = cs.output_frame;
  const auto bytes = read_frame(cs.output_frame, 0, geo.total_bytes());
  if (bytes.empty()) return fail(fmt::format("frame {} lies outside frame memory", cs.output_frame));

  const bool argb = cs.frame_buffer_format == 2;  // bytes B, G, R, A; otherwise R, G, B, A
  Image& img = pic.image;
  img.width = geo.raster_width();
  img.height = geo.full_raster_height();
  img.rgb.resize(size_t{img.width} * img.height * 3);
  for (uint32_t y = 0; y < img.height; ++y) {
    // Any orientation but 0 is stored bottom-up: with 1080 rows, output row 0 comes from stored
    // row 1079.
    const uint32_t src_y = cs.orientation == 0 ? y : img.height - 1 - y;
    const uint8_t* row = bytes.data() + size_t{src_y} * geo.bytes_per_row();
    uint8_t* out = img.rgb.data() + size_t{y} * img.width * 3;
    for (uint32_t x = 0; x < img.width; ++x, row += 4, out += 3) {
      if (pic.is_key) {
        // Alpha is the fourth byte in both layouts, so a key becomes a grey picture.
        out[0] = out[1] = out[2] = row[3];
      } else {
        // Stored bytes 10, 20, 30, 255 give RGB 30, 20, 10 in format 2 and 10, 20, 30 otherwise.
        out[0] = argb ? row[2] : row[0];
        out[1] = row[1];
        out[2] = argb ? row[0] : row[2];
      }
    }
  }
  pic.ok = true;
  return pic;
}

bool write_png(const Image& image, const std::string& path, std::string* error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  // libpng gets only a pointer and the dimensions, so a short buffer would be read past its end.
  if (image.rgb.size() != size_t{image.width} * image.height * 3) {
    if (error) *error = "image size does not match its pixels";
    return false;
  }
  // The zero row stride tells libpng that rows are packed without padding.
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr)) {
    if (error) *error = png.message;
    png_image_free(&png);
    return false;
  }
  return true;
}

std::string unique_shm_name(std::string_view prefix) {
  static std::atomic<uint32_t> counter{0};
  // The pid separates processes and the counter separates calls within one; the clock digits make
  // a clash with a leftover card of a reused pid unlikely.
  return fmt::format("{}-{}-{}-{}", prefix, getpid(), counter.fetch_add(1), monotonic_ns() % 1000000);
}

void remove_card(std::string_view shm_name) {
  // Tries every possible index and ignores names that do not exist. Processes already attached
  // keep their mapping; only the name goes.
  for (uint32_t i = 0; i < kMaxCards; ++i) shm_unlink(shm_path(shm_name, i).c_str());
}

std::string simcard_env(std::string_view shm_name, std::string_view extra) {
  // The shm entry comes first and extra follows on its own line: "a" and "cards=2" give "shm=a",
  // newline, "cards=2".
  return extra.empty() ? fmt::format("shm={}", shm_name) : fmt::format("shm={}\n{}", shm_name, extra);
}

}  // namespace morvane::sim
