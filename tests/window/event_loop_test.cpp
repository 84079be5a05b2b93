// The window layer: user events, cycle order, close requests and windows as
// the X server shows them. Tests that need an X display skip without one;
// the rest also run on the offscreen driver (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "window/event_loop.hpp"
#include "x11_probe.hpp"

namespace morvane::window {
namespace {

using testing::X11Probe;

struct Posted {
  int thread = 0;
  int seq = 0;
};

WindowAttributes preview_attributes(std::string title) {
  WindowAttributes a;
  a.title = std::move(title);
  a.resizable = false;
  a.enabled_buttons = WindowButtons{false, false, false};
  return a;
}

std::unique_ptr<Window> make_window(const WindowTarget& target, const WindowAttributes& attributes) {
  WindowError error;
  auto window = target.create_window(attributes, &error);
  EXPECT_NE(window, nullptr) << error.to_string();
  return window;
}

// Runs the loop until it has opened one window of `width` x `height` points.
template <class T>
std::unique_ptr<Window> open_window(EventLoop<T>& loop, const std::string& title, uint32_t width,
                                    uint32_t height) {
  std::unique_ptr<Window> window;
  if (loop.create_proxy().post(T{}).has_value()) return window;
  loop.run([&](Event<T>& event, const WindowTarget& target, ControlFlow& flow) {
    if (std::holds_alternative<UserEvent<T>>(event)) {
      window = make_window(target, preview_attributes(title));
      if (window) window->set_content_size(width, height);
      flow.set_exit(0);
    }
  });
  return window;
}

TEST(ControlFlow, FirstExitHolds) {
  ControlFlow flow;
  EXPECT_FALSE(flow.is_exit());
  flow.set_exit(3);
  flow.set_wait();
  flow.set_exit(9);
  EXPECT_TRUE(flow.is_exit());
  EXPECT_EQ(flow.exit_code(), 3);
}

TEST(EventLoop, UserEventsFromSeveralThreadsArriveInPostingOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  EventLoop<Posted> loop;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([proxy = loop.create_proxy(), t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_FALSE(proxy.post(Posted{t, i}).has_value());
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  bool in_order = true;
  const int code = loop.run([&](Event<Posted>& event, const WindowTarget&, ControlFlow& flow) {
    flow.set_wait();
    if (auto* user = std::get_if<UserEvent<Posted>>(&event)) {
      in_order = in_order && user->event.seq == next[user->event.thread];
      next[user->event.thread] = user->event.seq + 1;
      if (++received == kThreads * kPerThread) flow.set_exit(5);
    }
  });
  for (auto& p : posters) p.join();
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kThreads * kPerThread);
}

TEST(EventLoop, OneThreadsEventsKeepTheirExactOrderAcrossCycles) {
  EventLoop<int> loop;
  auto proxy = loop.create_proxy();
  ASSERT_FALSE(proxy.post(0).has_value());
  std::vector<int> seen;
  loop.run([&](Event<int>& event, const WindowTarget&, ControlFlow& flow) {
    if (auto* user = std::get_if<UserEvent<int>>(&event)) {
      seen.push_back(user->event);
      // Posted from inside the loop: handled after what was queued before.
      if (user->event < 5) {
        ASSERT_FALSE(proxy.post(user->event + 1).has_value());
      }
      if (user->event == 5) flow.set_exit(0);
    }
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Context switches of the calling thread so far: one per sleep it wakes from.
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

TEST(EventLoop, WithNoWindowOpenTheLoopSleepsUntilAPostWakesIt) {
  using Clock = std::chrono::steady_clock;
  EventLoop<Clock::time_point> loop;
  auto proxy = loop.create_proxy();
  // Before the idle second, once with no window yet and once after the only
  // window has closed again.
  for (const bool window_first : {false, true}) {
    SCOPED_TRACE(window_first ? "after a window closed" : "no window yet");
    if (window_first) {
      ASSERT_FALSE(proxy.post(Clock::time_point{}).has_value());
      loop.run([&](Event<Clock::time_point>& event, const WindowTarget& target, ControlFlow& flow) {
        if (std::holds_alternative<UserEvent<Clock::time_point>>(event)) {
          auto window = make_window(target, preview_attributes("Idle loop test"));
          flow.set_exit(0);
        }
      });
    }
    std::thread poster([proxy] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ASSERT_FALSE(proxy.post(Clock::now()).has_value());
    });
    const long before = context_switches();
    Clock::duration latency{};
    loop.run([&](Event<Clock::time_point>& event, const WindowTarget&, ControlFlow& flow) {
      flow.set_wait();
      if (auto* user = std::get_if<UserEvent<Clock::time_point>>(&event)) {
        latency = Clock::now() - user->event;
        flow.set_exit(0);
      }
    });
    const long woken = context_switches() - before;
    poster.join();
    // Polling wakes it hundreds of times in that second.
    EXPECT_LT(woken, 50);
    EXPECT_LT(latency, std::chrono::seconds(1)) << "a busy X server slows the pass that follows";
  }
}

TEST(EventLoop, PostAfterTheLoopIsGoneHandsTheEventBack) {
  std::optional<UserEventProxy<std::unique_ptr<int>>> proxy;
  {
    EventLoop<std::unique_ptr<int>> loop;
    proxy.emplace(loop.create_proxy());
  }
  auto event = std::make_unique<int>(42);
  int* original = event.get();
  auto back = proxy->post(std::move(event));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(), original);
}

TEST(EventLoop, ExitStopsTheLoopAtOnceAndKeepsTheRestQueued) {
  EventLoop<int> loop;
  auto proxy = loop.create_proxy();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(proxy.post(i).has_value());
  std::vector<int> seen;
  const int code = loop.run([&](Event<int>& event, const WindowTarget&, ControlFlow& flow) {
    flow.set_wait();  // as a handler does first; must not undo an earlier exit
    if (auto* user = std::get_if<UserEvent<int>>(&event)) {
      seen.push_back(user->event);
      if (user->event == 1) flow.set_exit(0);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));

  // What was left stays queued, ahead of later posts, for the next run.
  ASSERT_FALSE(proxy.post(3).has_value());
  loop.run([&](Event<int>& event, const WindowTarget&, ControlFlow& flow) {
    if (auto* user = std::get_if<UserEvent<int>>(&event)) {
      seen.push_back(user->event);
      if (user->event == 3) flow.set_exit(0);
    }
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

// Runs on the offscreen driver too: windows exist there, only unseen.
TEST(EventLoop, RedrawsFollowEventsClearedAndRequestsWhileRedrawingWaitForTheNextCycle) {
  EventLoop<int> loop;
  ASSERT_FALSE(loop.create_proxy().post(1).has_value());
  std::unique_ptr<Window> window;
  std::vector<std::string> trace;
  int cleared = 0;
  int redraws = 0;
  loop.run([&](Event<int>& event, const WindowTarget& target, ControlFlow& flow) {
    flow.set_wait();
    if (std::holds_alternative<UserEvent<int>>(event)) {
      trace.push_back("user");
      window = make_window(target, preview_attributes("cycle order"));
      ASSERT_NE(window, nullptr);
      window->request_redraw();
      window->request_redraw();  // one request per window and cycle
    } else if (std::holds_alternative<EventsCleared>(event)) {
      trace.push_back("cleared");
      ++cleared;
      if (cleared == 2) window->request_redraw();  // served in this same cycle
    } else if (auto* redraw = std::get_if<RedrawRequested>(&event)) {
      EXPECT_EQ(redraw->window_id, window->id());
      trace.push_back("redraw");
      if (++redraws == 2) window->request_redraw();  // goes to the next cycle
      if (redraws == 3) flow.set_exit(0);
    }
  });
  // Cycle 1: the user event, cleared, its redraw. Cycle 2 starts without
  // sleeping (a request woke it): cleared, the redraw asked for there.
  // Cycle 3: cleared, the redraw asked for while redrawing.
  EXPECT_EQ(trace, (std::vector<std::string>{"user", "cleared", "redraw", "cleared", "redraw", "cleared",
                                             "redraw"}));
}

TEST(Window, TitleSizeAndButtonsAsTheXServerSeesThem) {
  REQUIRE_X_DISPLAY();
  auto probe = X11Probe::open();
  EventLoop<int> loop;
  auto window = open_window(loop, "window layer title test", 320, 180);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "window layer title test");
  EXPECT_EQ(window->inner_size(), (PhysicalSize{320, 180}));
  const auto handle = window->native_handle();
  ASSERT_NE(handle, 0u);
  probe->sync();
  EXPECT_EQ(probe->title(handle), "window layer title test");
  EXPECT_EQ(probe->find_by_title("window layer title test"), (std::vector<unsigned long>{handle}));
  const auto size = probe->size(handle);
  EXPECT_EQ(size.width, 320u);
  EXPECT_EQ(size.height, 180u);
  EXPECT_TRUE(probe->fixed_size(handle));
  // Move only: no resize (2), minimise (8), maximise (16) or close (32).
  EXPECT_EQ(probe->motif_functions(handle), std::optional<unsigned long>(4));
}

TEST(Window, PresentedPixelsShowInTheWindow) {
  REQUIRE_X_DISPLAY();
  constexpr uint32_t kW = 64;
  constexpr uint32_t kH = 48;
  auto probe = X11Probe::open();
  EventLoop<int> loop;
  auto window = open_window(loop, "present test", kW, kH);
  ASSERT_NE(window, nullptr);
  // Left half red, right half blue, bottom row green; BGRA bytes, with a row
  // padding that the copy must skip.
  const size_t stride = kW * 4 + 16;
  std::vector<uint8_t> bgra(stride * kH, 0x77);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* p = &bgra[y * stride + x * 4];
      if (y == kH - 1) {
        p[0] = 0, p[1] = 255, p[2] = 0;
      } else if (x < kW / 2) {
        p[0] = 0, p[1] = 0, p[2] = 255;
      } else {
        p[0] = 255, p[1] = 0, p[2] = 0;
      }
      p[3] = 255;
    }
  }
  window->present_bgra(bgra.data(), kW, kH, stride);
  const auto rgb = probe->read_rgb(window->native_handle(), kW, kH);
  ASSERT_EQ(rgb.size(), size_t{kW} * kH * 3);
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &rgb[(size_t{y} * kW + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(kW / 2 - 1, kH / 2), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(kW / 2, 0), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(at(kW - 1, kH - 2), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(at(5, kH - 1), (std::vector<int>{0, 255, 0}));
}

TEST(Window, CloseRequestCarriesTheWindowId) {
  REQUIRE_X_DISPLAY();
  auto probe = X11Probe::open();
  EventLoop<int> loop;
  ASSERT_FALSE(loop.create_proxy().post(0).has_value());
  std::unique_ptr<Window> first;
  std::unique_ptr<Window> second;
  WindowId closed = 0;
  const int code = loop.run([&](Event<int>& event, const WindowTarget& target, ControlFlow& flow) {
    flow.set_wait();
    if (std::holds_alternative<UserEvent<int>>(event)) {
      first = make_window(target, preview_attributes("close test a"));
      second = make_window(target, preview_attributes("close test b"));
      ASSERT_TRUE(first && second);
      probe->request_close(second->native_handle());
    } else if (auto* close = std::get_if<CloseRequested>(&event)) {
      closed = close->window_id;
      flow.set_exit(11);
    }
  });
  EXPECT_EQ(code, 11);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(closed, second->id());
}

}  // namespace
}  // namespace morvane::window
