// Figures of the UI thread's preview path, with a reference from the same
// run: a plain copy of one 1920 x 1080 BGRA frame (8,294,400 bytes) and the
// 1080p50 frame period. Under Xvfb (DISPLAY set) windows are real X windows;
// without a display they live on the offscreen driver.
//
//   redraw       one preview redraw of a lower-third list: copy from the slot,
//                render pass on the drawable, read-back, copy into the window
//   present      the window layer's copy of a frame into the window alone
//   idle cycle   one cycle of the loop with one window open and no new list
//                (the loop never sleeps while a window is open), with the
//                main thread's CPU time over wall time for those cycles
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "draw/preview.hpp"

namespace {

using namespace morvane;
using namespace morvane::draw;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;
constexpr size_t kFrameBytes = kWidth * kHeight * 4;
constexpr int kRounds = 60;
constexpr int kIdleCycles = 2000;
constexpr double kFramePeriodMs = 20.0;  // 1080p50

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

CommandList lower_third() {
  CommandList list{Clear{Color{0, 0, 0, 0}}};
  list.push_back(RoundedRect{120, 820, 24, 1200, 160, Color{20, 40, 120, 230}});
  list.push_back(RoundedRectLeft{120, 820, 24, 260, 160, Color{230, 120, 20, 255}});
  list.push_back(RoundedRectRight{1220, 820, 24, 100, 160, Color{230, 120, 20, 255}});
  for (int i = 0; i < 8; ++i) list.push_back(Rect{400 + i * 90, 860, 70, 8, Color{255, 255, 255, 200}});
  list.push_back(Rect{400, 900, 700, 40, Color{255, 255, 255, 128}});
  return list;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  UiEventLoop loop;
  UserEventProxy proxy = loop.create_proxy();
  PreviewState state = PreviewState::create();

  auto [done_tx, done_rx] = make_setup_signal();
  SharedFlag flag = make_flag();
  auto slot = std::make_shared<CommandSlot>();
  if (proxy.post(ChannelSetup{0, slot, kWidth, kHeight, false, std::move(done_tx), flag}) ||
      proxy.post(WindowSetup{0})) {
    std::fprintf(stderr, "cannot post\n");
    return 1;
  }

  // Runs the loop with the preview handler until `done` holds after an event.
  auto pump = [&](const std::function<bool(const UiEvent&)>& done) {
    return loop.run([&](UiEvent& event, const window::WindowTarget& target, window::ControlFlow& flow) {
      handle_ui_event(state, event, target, flow);
      if (!flow.is_exit() && done(event)) flow.set_exit(0);
    });
  };
  pump([&](const UiEvent&) { return !state.preview_windows.empty(); });
  if (state.preview_windows.empty()) {
    std::fprintf(stderr, "no preview window\n");
    return 1;
  }
  PreviewWindow& shown = state.preview_channels.at(0).windows.at(0);
  const window::PhysicalSize inner = shown.window->inner_size();
  const bool x11 = shown.window->native_handle() != 0;

  const CommandList list = lower_third();
  std::vector<uint8_t> frame(kFrameBytes, 0x40);
  std::vector<uint8_t> copy_target(kFrameBytes);
  std::vector<double> redraw_ms, present_ms, copy_ms;
  for (int round = 0; round < kRounds + 5; ++round) {
    auto start = Clock::now();
    slot->store(list);
    flag->store(true);
    pump([&](const UiEvent& e) { return std::holds_alternative<window::RedrawRequested>(e) && !flag->load(); });
    state.finish_in_flight();
    const double redraw = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    start = Clock::now();
    shown.window->present_bgra(frame.data(), static_cast<uint32_t>(kWidth), static_cast<uint32_t>(kHeight),
                               kWidth * 4);
    const double present = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    start = Clock::now();
    std::memcpy(copy_target.data(), frame.data(), kFrameBytes);
    const double copy = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    frame[round % kFrameBytes] ^= copy_target[(round * 7) % kFrameBytes];  // keep the copy observable
    if (round >= 5) {
      redraw_ms.push_back(redraw);
      present_ms.push_back(present);
      copy_ms.push_back(copy);
    }
  }

  int cycles = 0;
  const double cpu_start = thread_cpu_ms();
  const auto wall_start = Clock::now();
  pump([&](const UiEvent& e) { return std::holds_alternative<window::EventsCleared>(e) && ++cycles == kIdleCycles; });
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count();
  const double cpu_ms = thread_cpu_ms() - cpu_start;

  std::printf("preview window %ux%u on %s, %d rounds, medians\n", inner.width, inner.height,
              x11 ? "X11" : "the offscreen driver", kRounds);
  std::printf("  redraw of a %zu-command lower third  %8.3f ms\n", list.size(), median(redraw_ms));
  std::printf("  present copy into the window       %8.3f ms\n", median(present_ms));
  std::printf("  reference: memcpy of %zu bytes %8.3f ms\n", kFrameBytes, median(copy_ms));
  std::printf("  reference: 1080p50 frame period     %8.3f ms\n", kFramePeriodMs);
  std::printf("  idle cycle, one window open          %8.3f us  (%d cycles, main thread CPU %.0f%% of wall time)\n",
              wall_ms * 1e3 / kIdleCycles, kIdleCycles, 100.0 * cpu_ms / wall_ms);
  return 0;
}
