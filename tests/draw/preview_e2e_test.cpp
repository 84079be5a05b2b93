// Preview windows of a real server, seen from the X server: title, size,
// a drawn list's pixels, the one-list-one-window rule and the close request
// that ends the process with status 0. Needs an X display (CI runs Xvfb).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "x11_probe.hpp"

namespace morvane {
namespace {

using e2e::command;
using testing::X11Probe;
using Pixel = std::vector<int>;

constexpr Color kRed{255, 0, 0, 255};
constexpr Color kGreen{0, 255, 0, 255};
constexpr Color kBlue{0, 0, 255, 255};

class PreviewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_DISPLAY();
    MORVANE_SKIP_WITHOUT_REALTIME();
    probe_ = X11Probe::open();  // before the server's windows: see X11Probe::open
    ASSERT_NE(probe_, nullptr);
    server_.emplace(e2e::start_server(nullptr));
    ASSERT_TRUE(command(**server_, SetFormat{VideoFormat::Format1080p25}).ok());
    ASSERT_TRUE(command(**server_, SetupChannel{0}).ok());
  }

  test::ServerProcess& server() { return **server_; }

  // The server's windows with this title, oldest first; waits until there
  // are `n` of them.
  std::vector<X11Probe::WindowHandle> wait_for_windows(const std::string& title, size_t n) {
    std::vector<X11Probe::WindowHandle> mine;
    for (int attempt = 0; attempt < 500; ++attempt) {
      mine.clear();
      for (auto w : probe_->find_by_title(title)) {
        if (probe_->pid(w) == server().pid()) mine.push_back(w);
      }
      if (mine.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return mine;  // stacking order is creation order: no window manager restacks
  }

  Pixel pixel(X11Probe::WindowHandle w, uint32_t x, uint32_t y) {
    const auto rgb = probe_->read_rgb(w, x + 1, y + 1);
    if (rgb.empty()) return {};
    const uint8_t* p = &rgb[(size_t{y} * (x + 1) + x) * 3];
    return {p[0], p[1], p[2]};
  }

  // Polls until the window shows `want` at (x, y); returns what it shows last.
  Pixel wait_for_pixel(X11Probe::WindowHandle w, uint32_t x, uint32_t y, const Pixel& want) {
    Pixel got;
    for (int attempt = 0; attempt < 500 && got != want; ++attempt) {
      got = pixel(w, x, y);
      if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  void draw(std::vector<RenderCommand> list) {
    ASSERT_TRUE(server().send(SetChannelCommands{0, std::move(list)}).ok());
    ASSERT_TRUE(server().read_ack().ok()) << server().stderr_text();
  }

  std::unique_ptr<X11Probe> probe_;
  std::optional<e2e::Server> server_;
};

TEST_F(PreviewE2E, WindowHasItsTitleAndTheRasterSizeAndShowsTheList) {
  ASSERT_TRUE(command(server(), ShowPreview{0}).ok());
  const auto windows = wait_for_windows("Morvane channel 0", 1);
  ASSERT_EQ(windows.size(), 1u) << server().stderr_text();
  const auto size = probe_->size(windows[0]);
  EXPECT_EQ(size.width, 1920u);
  EXPECT_EQ(size.height, 1080u);
  EXPECT_TRUE(probe_->fixed_size(windows[0]));
  EXPECT_EQ(probe_->motif_functions(windows[0]), std::optional<unsigned long>(4));  // move only

  draw({Clear{kRed}, Rect{100, 50, 200, 100, kGreen}});
  EXPECT_EQ(wait_for_pixel(windows[0], 150, 80, {0, 255, 0}), (Pixel{0, 255, 0}));
  EXPECT_EQ(pixel(windows[0], 20, 20), (Pixel{255, 0, 0}));
  EXPECT_EQ(pixel(windows[0], 300, 150), (Pixel{255, 0, 0}));
  EXPECT_TRUE(command(server(), Exit{}).ok());
  auto status = server().wait();
  EXPECT_TRUE(status && status->is_exit(0));
}

TEST_F(PreviewE2E, ASecondWindowOfTheChannelIsNotUpdatedByTheSameList) {
  ASSERT_TRUE(command(server(), ShowPreview{0}).ok());
  ASSERT_EQ(wait_for_windows("Morvane channel 0", 1).size(), 1u);
  ASSERT_TRUE(command(server(), ShowPreview{0}).ok());
  const auto windows = wait_for_windows("Morvane channel 0", 2);
  ASSERT_EQ(windows.size(), 2u) << server().stderr_text();

  // Whichever window is redrawn first after the list arrived shows it (the
  // first opened, unless the list lands between the two redraws of a cycle);
  // the other never does.
  draw({Clear{kBlue}});
  const Pixel blue{0, 0, 255};
  int shown = -1;
  for (int attempt = 0; attempt < 500 && shown < 0; ++attempt) {
    for (int i = 0; i < 2 && shown < 0; ++i) {
      if (pixel(windows[i], 10, 10) == blue) shown = i;
    }
    if (shown < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(shown, 0) << "neither window shows the list";
  EXPECT_NE(pixel(windows[1 - shown], 10, 10), blue);

  // A close request of any preview window ends the server with status 0.
  probe_->request_close(windows[1]);
  auto status = server().wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string() << "\n" << server().stderr_text();
}

// Without any display the windows live on the offscreen driver: previews
// open and draw, unseen, and the server goes on as usual.
TEST(PreviewHeadlessE2E, PreviewsWorkWithoutADisplay) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  test::ServerOptions options;
  options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}};
  e2e::Server server(std::make_unique<test::ServerProcess>(options));
  auto reply = server->read_reply();
  ASSERT_TRUE(reply.ok() && reply.value().ok()) << server->stderr_text();
  ASSERT_TRUE(command(*server, SetFormat{VideoFormat::Format1080p25}).ok());
  ASSERT_TRUE(command(*server, SetupChannel{0}).ok());
  ASSERT_TRUE(command(*server, ShowPreview{0}).ok());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server->send(SetChannelCommands{0, {Clear{kRed}, Rect{0, 0, 10, 10, kBlue}}}).ok());
    ASSERT_TRUE(server->read_ack().ok()) << server->stderr_text();
  }
  ASSERT_TRUE(command(*server, Exit{}).ok()) << server->stderr_text();
  auto status = server->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_EQ(server->stderr_text().find("Unable to create window"), std::string::npos) << server->stderr_text();
}

}  // namespace
}  // namespace morvane
