// Whole frame passes of the render thread, in this process, on the simulated
// card: N card channels (1, 2, 4) at 1080p50, each given a new lower third of
// the demo (rounded rectangles, rectangles, the logo bitmap, text with an
// emoji) at every frame boundary, then one frame pass timed from the stores
// to its return. Printed beside the figures, measured in the same run: the
// frame period and a plain copy of one frame's bytes.
//
// Also shown:
//  - the first list after a channel's set-up on a freshly made GPU state and
//    text renderer: how many frame boundaries after the one it could have
//    made it goes on air ("could": stored, then the steady render and DMA
//    time plus what filling an empty glyph cache costs);
//  - one channel's frame split into its steps (encoding, GL replay at commit,
//    the wait for the GPU, read-back, DMA) with the same calls the frame pass
//    makes; the longest GPU wait against the period.
//
//   frame_pass_bench [--frames N] [--phase-frames N] [--channels 1,2,4]
//
// The last line sums up four channels for scripts.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/render_state.hpp"
#include "morvane/sim/inspect.hpp"
#include "morvane/wrapper/ntv2_adapter.h"
#include "draw/frame_pass.hpp"
#include "draw/render_pass.hpp"
#include "scene.hpp"
#include "text/text_renderer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::sim::CardView;

constexpr uint32_t kLogoId = 1;
constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr uint64_t kFrameBytes = kWidth * kHeight * 4;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "frame_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
  return v[i];
}

void sleep_until_ns(uint64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// A plain copy of one frame between two buffers that are not in the cache.
class CopyReference {
 public:
  CopyReference() : a_(kFrameBytes, 1), b_(kFrameBytes, 2), evict_(32u << 20, 3) {}
  void measure() {
    for (std::size_t i = 0; i < evict_.size(); i += 64) evict_[i] = static_cast<char>(evict_[i] + 1);
    const auto t0 = Clock::now();
    std::memcpy(b_.data(), a_.data(), kFrameBytes);
    samples_.push_back(ms_since(t0));
    a_[samples_.size() % kFrameBytes] = b_[7];
  }
  double p50() const { return percentile(samples_, 50); }

 private:
  std::vector<char> a_, b_, evict_;
  std::vector<double> samples_;
};

class Card {
 public:
  Card() : shm_(morvane::sim::unique_shm_name("fpbench")) {
    const std::string env = morvane::sim::simcard_env(shm_);
    setenv("MORVANE_SIMCARD", env.c_str(), 1);
    card_ = CNTV2DeviceScanner_GetDeviceAtIndex(0);
    view_ = CardView::open(shm_, 0);
    if (card_ == nullptr || view_ == nullptr) fail("no simulated card");
    for (uint32_t ch = 0; ch < 4; ++ch) {
      if (!CNTV2Card_SetRegisterWriteMode(card_, ch, NTV2_REGWRITE_SYNCTOFRAME) ||
          !CNTV2Card_SetVideoFormat(card_, NTV2_FORMAT_1080p_5000_A, false, false, ch) ||
          !CNTV2Card_SetFrameBufferFormat(card_, ch, NTV2_FBF_ARGB) ||
          !CNTV2Card_SetMode(card_, ch, NTV2_MODE_DISPLAY) ||
          !CNTV2Card_SetFrameBufferOrientation(card_, ch, NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN) ||
          !CNTV2Card_EnableChannel(card_, ch)) {
        fail("channel configuration failed");
      }
    }
    // The simulated card's frame memory is sparse: its first write into a
    // frame takes page faults that a card's own memory never does (8-9 ms a
    // frame here). Each frame the passes use is written once beforehand.
    const std::vector<uint32_t> blank(kFrameBytes / 4, 0);
    for (uint32_t frame = 0; frame < 8; ++frame) {
      if (!CNTV2Card_DMAWriteFrame(card_, frame, blank.data(), kFrameBytes)) fail("DMA write failed");
    }
  }
  ~Card() {
    CNTV2Card_DMABufferUnlockAll(card_);
    delete_CNTV2Card(card_);
    view_.reset();
    morvane::sim::remove_card(shm_);
  }
  CNTV2Card* card() const { return card_; }
  const CardView& view() const { return *view_; }
  uint64_t period_ns() const { return view_->frame_period_ns(0); }
  uint64_t next_boundary(uint64_t t) const { return view_->next_frame_boundary(0, t); }

 private:
  std::string shm_;
  CNTV2Card* card_ = nullptr;
  std::unique_ptr<CardView> view_;
};

// What the render thread keeps, made the way its start and set-ups make it.
struct Renderer {
  morvane::RenderState state = morvane::RenderState::create();
  morvane::TextRenderer text = morvane::TextRenderer::create(*state.device);
  morvane::draw::BitmapTextures bitmaps;
  morvane::draw::RenderChannels channels;

  explicit Renderer(const morvane::demo::LogoBitmap& logo) {
    morvane::BitmapSetup setup{kLogoId, logo.width, logo.height, logo.rgba};
    bitmaps[kLogoId] = morvane::draw::setup_texture(*state.device, setup);
  }
  void add_channel(CNTV2Card* card, uint32_t num) {
    morvane::draw::RenderChannel channel;
    morvane::draw::make_channel_frame(*state.device, channel, kWidth, kHeight);
    if (!CNTV2Card_DMABufferLock(card, channel.host_words(), kFrameBytes, true, false)) {
      fail("DMA buffer lock failed");
    }
    channel.command_recv = std::make_shared<morvane::CommandSlot>();
    channels.emplace(num, std::move(channel));
  }
  bool pass(CNTV2Card* card) { return morvane::draw::frame_pass(channels, state, text, bitmaps, card); }
};

// The render thread raises itself to SCHED_FIFO after it has made its GPU
// state, so the driver's worker threads, started with the state, keep the
// default policy; this does the same around each timed part. Without the
// permission the figures are taken at the default policy.
bool g_real_time = false;

class RealTime {
 public:
  RealTime() { set(SCHED_FIFO, sched_get_priority_max(SCHED_FIFO)); }
  ~RealTime() { set(SCHED_OTHER, 0); }
  RealTime(const RealTime&) = delete;
  RealTime& operator=(const RealTime&) = delete;

 private:
  static void set(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    g_real_time = pthread_setschedparam(pthread_self(), policy, &param) == 0 && policy == SCHED_FIFO;
  }
};

std::vector<morvane::RenderCommand> scene(uint64_t frame) {
  const std::string headline = fmt::format("Morvane Evening News #{}", frame);
  const std::string clock = fmt::format("{:02}:{:02}", frame / 3000 % 24, frame / 50 % 60);
  return morvane::demo::lower_third(kLogoId, headline.c_str(), clock.c_str());
}

struct Options {
  int frames = 500;
  int phase_frames = 300;
  std::vector<uint32_t> channels{1, 2, 4};
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      o.frames = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--phase-frames" && i + 1 < argc) {
      o.phase_frames = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--channels" && i + 1 < argc) {
      o.channels.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 4) fail("--channels takes numbers from 1 to 4, comma-separated");
        o.channels.push_back(static_cast<uint32_t>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      fail(fmt::format("unknown argument {}", a));
    }
  }
  return o;
}

// The first list after set-up, on a GPU state and text renderer made just
// before it, as the render thread makes them at its start.
struct FirstList {
  double state_ms = 0;       // RenderState and TextRenderer made
  double first_pass_ms = 0;  // the first list's whole frame pass
  uint64_t stored_ns = 0;
  uint64_t on_air_ns = 0;
};

FirstList first_list(Card& card, const morvane::demo::LogoBitmap& logo) {
  FirstList r;
  const auto t0 = Clock::now();
  Renderer renderer(logo);
  r.state_ms = ms_since(t0);
  const RealTime real_time;
  renderer.add_channel(card.card(), 0);
  renderer.channels.at(0).command_recv->store(scene(0));
  r.stored_ns = CardView::now_ns();
  const auto t1 = Clock::now();
  if (!renderer.pass(card.card())) fail("first frame pass failed");
  r.first_pass_ms = ms_since(t1);
  const morvane::sim::ChannelState s = card.view().channel(0);
  r.on_air_ns = s.pending_frame ? s.pending_at_ns : CardView::now_ns();
  return r;
}

// One channel's steady pass, and what filling an empty glyph cache adds to
// it: the first list drawn by a new text renderer on a GPU state that has
// drawn before.
struct SteadyPass {
  double pass_ms = 0;
  double cold_glyph_ms = 0;
};

SteadyPass steady_pass(Card& card, const morvane::demo::LogoBitmap& logo) {
  Renderer renderer(logo);
  const RealTime real_time;
  renderer.add_channel(card.card(), 0);
  for (uint64_t f = 0; f < 5; ++f) {
    renderer.channels.at(0).command_recv->store(scene(f));
    if (!renderer.pass(card.card())) fail("frame pass failed");
  }
  std::vector<double> warm;
  for (uint64_t f = 0; f < 9; ++f) {
    renderer.channels.at(0).command_recv->store(scene(f));
    const auto t0 = Clock::now();
    if (!renderer.pass(card.card())) fail("frame pass failed");
    warm.push_back(ms_since(t0));
  }
  renderer.text = morvane::TextRenderer::create(*renderer.state.device);
  renderer.channels.at(0).command_recv->store(scene(0));
  const auto t0 = Clock::now();
  if (!renderer.pass(card.card())) fail("frame pass failed");
  const double warm_ms = percentile(warm, 50);
  return {warm_ms, std::max(0.0, ms_since(t0) - warm_ms)};
}

struct PassFigures {
  std::vector<double> pass_ms;
  double memcpy_ms = 0;
  int over_period = 0;
};

PassFigures passes(Card& card, const morvane::demo::LogoBitmap& logo, uint32_t n, int frames,
                   CopyReference& copy) {
  Renderer renderer(logo);
  const RealTime real_time;
  for (uint32_t ch = 0; ch < n; ++ch) renderer.add_channel(card.card(), ch);
  PassFigures f;
  f.pass_ms.reserve(static_cast<std::size_t>(frames));
  const uint64_t period = card.period_ns();
  constexpr int kWarmUp = 10;
  for (int i = -kWarmUp; i < frames; ++i) {
    const uint64_t boundary = card.next_boundary(CardView::now_ns());
    if (i % 10 == 0) copy.measure();  // in the idle part of the period
    sleep_until_ns(boundary);
    const auto t0 = Clock::now();
    for (auto& [num, channel] : renderer.channels) {
      channel.command_recv->store(scene(static_cast<uint64_t>(i + kWarmUp) * 4 + num));
    }
    if (!renderer.pass(card.card())) fail("frame pass failed");
    const double ms = ms_since(t0);
    if (i < 0) continue;
    f.pass_ms.push_back(ms);
    if (ms * 1e6 > static_cast<double>(period)) ++f.over_period;
  }
  f.memcpy_ms = copy.p50();
  return f;
}

// One channel's frame, step by step, with the frame pass's own calls.
struct Phases {
  std::vector<double> encode, commit, wait, read_back, dma;
};

Phases phases(Card& card, const morvane::demo::LogoBitmap& logo, int frames) {
  Renderer renderer(logo);
  const RealTime real_time;
  renderer.add_channel(card.card(), 0);
  morvane::draw::RenderChannel& channel = renderer.channels.at(0);
  morvane::RenderState& state = renderer.state;
  Phases p;
  for (int i = -10; i < frames; ++i) {
    sleep_until_ns(card.next_boundary(CardView::now_ns()));
    const std::vector<morvane::RenderCommand> list = scene(static_cast<uint64_t>(i + 10));
    const auto t0 = Clock::now();
    morvane::draw::update_viewport_size_buffer(*state.viewport_size_buffer, kWidth, kHeight);
    morvane::gpu::RenderPassDescriptor pass;
    morvane::gpu::RenderPassColorAttachmentDescriptor* attachment = pass.color_attachment(0);
    attachment->texture = channel.texture.get();
    attachment->load_action = morvane::gpu::LoadAction::Clear;
    attachment->store_action = morvane::gpu::StoreAction::Store;
    auto command_buffer = state.command_queue->command_buffer();
    {
      auto encoder = command_buffer->render_command_encoder(pass);
      encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
      morvane::draw::render_pass(state, renderer.text, *encoder, list, kWidth, kHeight,
                                 renderer.bitmaps);
      encoder->end_encoding();
    }
    {
      auto blit = command_buffer->blit_command_encoder();
      blit->synchronize_resource(*channel.texture);
      blit->end_encoding();
    }
    const auto t1 = Clock::now();
    command_buffer->commit();
    const auto t2 = Clock::now();
    command_buffer->wait_until_completed();
    const auto t3 = Clock::now();
    if (!channel.texture_in_host_buffer) {
      channel.texture->get_bytes(channel.host_words(), kWidth * 4,
                                 morvane::gpu::Region{{0, 0, 0}, {kWidth, kHeight, 1}}, 0);
    }
    const auto t4 = Clock::now();
    channel.toggle = 1 - channel.toggle;
    if (!CNTV2Card_DMAWriteFrame(card.card(), channel.toggle, channel.host_words(), kFrameBytes)) {
      fail("DMA write failed");
    }
    const auto t5 = Clock::now();
    if (i < 0) continue;
    using Ms = std::chrono::duration<double, std::milli>;
    p.encode.push_back(Ms(t1 - t0).count());
    p.commit.push_back(Ms(t2 - t1).count());
    p.wait.push_back(Ms(t3 - t2).count());
    p.read_back.push_back(Ms(t4 - t3).count());
    p.dma.push_back(Ms(t5 - t4).count());
  }
  return p;
}

void print_load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  print_load();
  {
    const RealTime probe;
    std::printf("scheduling: %s\n", g_real_time ? "SCHED_FIFO at its maximum once the GPU state is made, as the render thread"
                                                 : "default (no real-time permission)");
  }
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("LP_NUM_THREADS=%s\n", threads != nullptr ? threads : "(unset)");
  // The driver keeps the code it builds on disk; without it every figure,
  // the first list's above all, is what a machine that has never run the
  // server sees. MESA_SHADER_CACHE_DISABLE=false measures with it.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  std::printf("MESA_SHADER_CACHE_DISABLE=%s\n", std::getenv("MESA_SHADER_CACHE_DISABLE"));

  Card card;
  const auto logo = morvane::demo::make_logo(morvane::demo::kLogoSize);
  const double period_ms = static_cast<double>(card.period_ns()) / 1e6;
  CopyReference copy;
  for (int i = 0; i < 20; ++i) copy.measure();

  const FirstList first = first_list(card, logo);
  const SteadyPass steady = steady_pass(card, logo);

  std::optional<PassFigures> one, four;
  for (uint32_t n : options.channels) {
    PassFigures f = passes(card, logo, n, options.frames, copy);
    const double p50 = percentile(f.pass_ms, 50);
    const double p99 = percentile(f.pass_ms, 99);
    std::printf(
        "channels=%u frames=%zu pass_p50_ms=%.2f pass_p99_ms=%.2f pass_max_ms=%.2f over_period=%d "
        "p50_over_memcpy=%.2f memcpy_ms=%.3f\n",
        n, f.pass_ms.size(), p50, p99, percentile(f.pass_ms, 100), f.over_period, p50 / f.memcpy_ms,
        f.memcpy_ms);
    if (n == 1) one = f;
    if (n == 4) four = f;
  }

  // Render and DMA of one channel: the passes of one channel when they ran,
  // else the few steady passes above.
  const double steady_ms = one ? percentile(one->pass_ms, 50) : steady.pass_ms;
  const uint64_t ready_ns =
      first.stored_ns + static_cast<uint64_t>((steady_ms + steady.cold_glyph_ms) * 1e6);
  const uint64_t expected = card.next_boundary(ready_ns);
  const double late_frames =
      (static_cast<double>(first.on_air_ns) - static_cast<double>(expected)) / (period_ms * 1e6);
  std::printf(
      "first list: state_made_ms=%.2f first_pass_ms=%.2f cold_glyph_ms=%.2f steady_pass_ms=%.2f "
      "frames_late=%.0f\n",
      first.state_ms, first.first_pass_ms, steady.cold_glyph_ms, steady_ms, std::max(0.0, late_frames));

  if (options.phase_frames > 0) {
    const Phases p = phases(card, logo, options.phase_frames);
    const double m = copy.p50();
    auto show = [&](const char* name, const std::vector<double>& v) {
      std::printf("  %-9s p50_ms=%.3f p99_ms=%.3f max_ms=%.3f p50_over_memcpy=%.2f\n", name,
                  percentile(v, 50), percentile(v, 99), percentile(v, 100), percentile(v, 50) / m);
    };
    std::printf("one channel, by step (%d frames):\n", options.phase_frames);
    show("encode", p.encode);
    show("replay", p.commit);
    show("gpu_wait", p.wait);
    show("read_back", p.read_back);
    show("dma", p.dma);
    std::printf("  longest gpu wait over period: %.3f\n", percentile(p.wait, 100) / period_ms);
  }

  print_load();
  const double memcpy_ms = copy.p50();
  const double render_dma = steady_ms / memcpy_ms;
  if (four) {
    const double p50 = percentile(four->pass_ms, 50);
    const double p99 = percentile(four->pass_ms, 99);
    std::printf(
        "channels=4 pass_p50_ms=%.2f pass_p99_ms=%.2f period_ms=%.2f p99_over_period=%.2f "
        "render_dma_over_memcpy=%.2f\n",
        p50, p99, period_ms, p99 / period_ms, render_dma);
  }
  return 0;
}
