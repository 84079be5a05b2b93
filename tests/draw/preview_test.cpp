// The preview handler on the real window layer and the headless GPU device:
// channel records, windows, what a drawn list looks like in the window as the
// X server shows it, the one-list-one-window rule and the close request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "draw/preview.hpp"
#include "x11_probe.hpp"

namespace morvane::draw {
namespace {

using testing::X11Probe;

constexpr int kPumpDone = 99;
constexpr int kPumpGaveUp = 98;
constexpr Color kRed{255, 0, 0, 255};
constexpr Color kGreen{0, 255, 0, 255};
constexpr Color kBlue{0, 0, 255, 255};

struct Channel {
  SharedFlag should_render;
  std::shared_ptr<CommandSlot> slot;
  SetupDoneReceiver setup_done;
};

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { probe_ = X11Probe::open(); }

  // Posts a ChannelSetup for `num`; keeps the shared halves for the test.
  Channel post_channel(uint32_t num, uint64_t w, uint64_t h) {
    auto [done_tx, done_rx] = make_setup_signal();
    Channel c{make_flag(), std::make_shared<CommandSlot>(), std::move(done_rx)};
    EXPECT_FALSE(proxy_.post(ChannelSetup{num, c.slot, w, h, false, std::move(done_tx), c.should_render}));
    return c;
  }
  void post_window(uint32_t num) { EXPECT_FALSE(proxy_.post(WindowSetup{num})); }

  // Runs the loop with the preview handler until `done` holds after an event
  // (returns kPumpDone), the handler asks for exit (its code), or 500 cycles
  // pass (kPumpGaveUp).
  int pump(const std::function<bool()>& done) {
    int cycles = 0;
    return loop_.run([&](UiEvent& event, const window::WindowTarget& target, window::ControlFlow& flow) {
      handle_ui_event(state_, event, target, flow);
      if (flow.is_exit()) return;
      if (done()) flow.set_exit(kPumpDone);
      if (std::holds_alternative<window::EventsCleared>(event) && ++cycles == 500) flow.set_exit(kPumpGaveUp);
    });
  }

  // The first pixel of the window's centre row that the X server shows.
  std::vector<int> pixel(const PreviewWindow& w, uint32_t x, uint32_t y) {
    const auto size = w.window->inner_size();
    const auto rgb = probe_->read_rgb(w.window->native_handle(), size.width, size.height);
    if (rgb.empty() || x >= size.width || y >= size.height) return {};
    const uint8_t* p = &rgb[(size_t{y} * size.width + x) * 3];
    return {p[0], p[1], p[2]};
  }

  // The X server handles each client's requests in order, but not across
  // clients: the window's destruction may reach it a moment after this
  // process asks. Waits for it (bounded), true once no such window exists.
  bool window_gone(const std::string& title) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (probe_->find_by_title(title).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static void show(Channel& c, CommandList list) {
    c.slot->store(std::move(list));
    c.should_render->store(true);
  }

  std::unique_ptr<X11Probe> probe_;
  UiEventLoop loop_;
  UserEventProxy proxy_ = loop_.create_proxy();
  PreviewState state_ = PreviewState::create();  // goes before the loop
};

TEST_F(PreviewTest, ChannelSetupIsRecordedAndConfirmed) {
  Channel c = post_channel(4, 64, 32);
  ASSERT_EQ(pump([&] { return state_.preview_channels.count(4) == 1; }), kPumpDone);
  EXPECT_EQ(c.setup_done.try_recv().status, RecvStatus::Message);
  EXPECT_EQ(c.setup_done.try_recv().status, RecvStatus::Disconnected);  // sender dropped after its message
  const PreviewChannel& record = state_.preview_channels.at(4);
  EXPECT_EQ(record.command_recv, c.slot);
  EXPECT_EQ(record.should_render, c.should_render);
  EXPECT_EQ(record.fb_w, 64u);
  EXPECT_EQ(record.fb_h, 32u);
}

TEST_F(PreviewTest, WindowOfAnUnknownChannelClosesAtOnce) {
  // Channel numbers no other test uses, since tests share the X display.
  Channel c0 = post_channel(40, 64, 32);
  Channel c2 = post_channel(42, 64, 32);
  post_window(41);
  Channel marker = post_channel(49, 8, 8);  // handled after the window set-up: posting order
  ASSERT_EQ(pump([&] { return state_.preview_channels.count(49) == 1; }), kPumpDone);
  EXPECT_TRUE(state_.preview_windows.empty());
  EXPECT_EQ(state_.preview_channels.at(40).windows.size(), 0u);
  EXPECT_EQ(state_.preview_channels.at(42).windows.size(), 0u);
  if (probe_) {
    EXPECT_TRUE(window_gone("Morvane channel 41"));
  }
}

TEST_F(PreviewTest, DrawnListShowsInTheWindowWithItsTitleAndSize) {
  REQUIRE_X_DISPLAY();
  Channel c = post_channel(3, 160, 90);
  post_window(3);
  ASSERT_EQ(pump([&] { return state_.preview_windows.size() == 1; }), kPumpDone);
  const PreviewWindow& w = state_.preview_channels.at(3).windows.at(0);
  EXPECT_EQ(w.window->title(), "Morvane channel 3");
  EXPECT_EQ(w.window->inner_size(), (window::PhysicalSize{160, 90}));
  probe_->sync();
  const auto titled = probe_->find_by_title("Morvane channel 3");
  EXPECT_NE(std::find(titled.begin(), titled.end(), w.window->native_handle()), titled.end());
  const auto size = probe_->size(w.window->native_handle());
  EXPECT_EQ(size.width, 160u);
  EXPECT_EQ(size.height, 90u);
  EXPECT_TRUE(probe_->fixed_size(w.window->native_handle()));

  show(c, {Clear{kRed}, Rect{20, 10, 40, 30, kGreen}, Rect{0, 0, 10, 10, Color{0, 0, 255, 0}}});
  ASSERT_EQ(pump([&] { return !c.should_render->load(); }), kPumpDone);
  EXPECT_EQ(pixel(w, 100, 60), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(pixel(w, 20, 10), (std::vector<int>{0, 255, 0}));
  EXPECT_EQ(pixel(w, 59, 39), (std::vector<int>{0, 255, 0}));
  EXPECT_EQ(pixel(w, 60, 40), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(pixel(w, 5, 5), (std::vector<int>{255, 0, 0}));  // alpha 0 draws nothing
  EXPECT_TRUE(c.slot->copy().has_value());                     // the list stays in the slot
}

TEST_F(PreviewTest, EmptyRasterPartsAreOpaqueBlack) {
  REQUIRE_X_DISPLAY();
  Channel c = post_channel(0, 64, 48);
  post_window(0);
  show(c, {Rect{0, 0, 8, 8, kBlue}});
  ASSERT_EQ(pump([&] { return state_.preview_windows.size() == 1 && !c.should_render->load(); }), kPumpDone);
  const PreviewWindow& w = state_.preview_channels.at(0).windows.at(0);
  EXPECT_EQ(pixel(w, 4, 4), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(pixel(w, 40, 30), (std::vector<int>{0, 0, 0}));
}

TEST_F(PreviewTest, OneListReachesOnlyOneWindowOfTheChannel) {
  REQUIRE_X_DISPLAY();
  Channel c = post_channel(0, 64, 48);
  post_window(0);
  post_window(0);
  ASSERT_EQ(pump([&] { return state_.preview_windows.size() == 2; }), kPumpDone);
  probe_->move(state_.preview_channels.at(0).windows.at(1).window->native_handle(), 400, 300);
  show(c, {Clear{kBlue}});
  ASSERT_EQ(pump([&] { return !c.should_render->load(); }), kPumpDone);
  const auto& windows = state_.preview_channels.at(0).windows;
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(pixel(windows[0], 32, 24), (std::vector<int>{0, 0, 255}));
  EXPECT_NE(pixel(windows[1], 32, 24), (std::vector<int>{0, 0, 255}));
}

TEST_F(PreviewTest, NewSetupOfAChannelClosesItsWindowsAndNewWindowsDrawFromTheNewSlot) {
  REQUIRE_X_DISPLAY();
  Channel old_channel = post_channel(51, 64, 48);
  post_window(51);
  ASSERT_EQ(pump([&] { return state_.preview_windows.size() == 1; }), kPumpDone);

  Channel fresh = post_channel(51, 32, 24);
  ASSERT_EQ(pump([&] { return state_.preview_channels.at(51).command_recv == fresh.slot; }), kPumpDone);
  EXPECT_EQ(fresh.setup_done.try_recv().status, RecvStatus::Message);
  EXPECT_TRUE(state_.preview_channels.at(51).windows.empty());
  EXPECT_TRUE(window_gone("Morvane channel 51"));

  post_window(51);
  show(fresh, {Clear{kGreen}});
  show(old_channel, {Clear{kRed}});
  ASSERT_EQ(pump([&] { return !fresh.should_render->load() && !state_.preview_channels.at(51).windows.empty(); }),
            kPumpDone);
  const PreviewWindow& w = state_.preview_channels.at(51).windows.at(0);
  EXPECT_EQ(w.window->inner_size(), (window::PhysicalSize{32, 24}));
  EXPECT_EQ(pixel(w, 16, 12), (std::vector<int>{0, 255, 0}));
  EXPECT_TRUE(old_channel.should_render->load());  // nobody reads the old flag any more
}

TEST_F(PreviewTest, UploadedBitmapIsDrawn) {
  REQUIRE_X_DISPLAY();
  Channel c = post_channel(0, 64, 48);
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 4 * 4; ++i) pixels.insert(pixels.end(), {255, 255, 0, 255});  // yellow, RGBA
  ASSERT_FALSE(proxy_.post(BitmapSetup{7, 4, 4, pixels}));
  post_window(0);
  show(c, {Bitmap{10, 20, 7}, Bitmap{30, 20, 8}});  // 8 was never uploaded: skipped
  ASSERT_EQ(pump([&] { return !c.should_render->load(); }), kPumpDone);
  EXPECT_EQ(state_.bitmap_textures.count(7), 1u);
  const PreviewWindow& w = state_.preview_channels.at(0).windows.at(0);
  EXPECT_EQ(pixel(w, 11, 21), (std::vector<int>{255, 255, 0}));
  EXPECT_EQ(pixel(w, 15, 21), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(pixel(w, 31, 21), (std::vector<int>{0, 0, 0}));
}

TEST_F(PreviewTest, CloseRequestOfAnyWindowEndsTheLoopWithCodeZero) {
  REQUIRE_X_DISPLAY();
  Channel c0 = post_channel(0, 64, 48);
  Channel c1 = post_channel(1, 64, 48);
  post_window(0);
  post_window(1);
  ASSERT_EQ(pump([&] { return state_.preview_windows.size() == 2; }), kPumpDone);
  probe_->request_close(state_.preview_channels.at(1).windows.at(0).window->native_handle());
  EXPECT_EQ(pump([] { return false; }), 0);
}

}  // namespace
}  // namespace morvane::draw
