// The server's memory under churn: channel re-set-ups, format changes, bitmap
// uploads and command lists every half second on a four-channel card. Every
// one of them frees what it replaces (host buffers and textures of 8 MB, the
// pixels of a refused upload), so after a warm-up the resident set must stay
// flat instead of keeping what was freed.
//
// A long test (label `long`): MORVANE_CHURN_SECONDS sets its length (60 s by
// default, at least 30 s); it prints the resident set every 10 s. Without the
// allocator's settings this mix grows the server from about 160 MB to about
// 630 MB in the 10 s warm-up and on to about 980 MB.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::command;
using e2e::start_server;
using e2e::TestCard;

constexpr auto kStep = 500ms;
constexpr auto kWarmUp = 10s;
constexpr uint64_t kFlatWithin = 64ull << 20;  // bytes
constexpr uint32_t kChannels = 4;
constexpr uint32_t kBigBitmap = 1;

// Resident set of process `pid`, bytes; 0 once it has gone.
uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      uint64_t kib = 0;
      status >> kib;
      return kib << 10;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

std::chrono::seconds churn_length() {
  const char* v = std::getenv("MORVANE_CHURN_SECONDS");
  const long s = v != nullptr ? std::strtol(v, nullptr, 10) : 60;
  return std::chrono::seconds(std::max(s, 30L));
}

AddBitmap bitmap(uint32_t id, uint64_t side) {
  return AddBitmap{id, side, side, std::vector<uint8_t>(side * side * 4, uint8_t(id))};
}

std::vector<RenderCommand> list(uint32_t step, uint32_t channel, uint32_t newest_bitmap) {
  const uint8_t shade = uint8_t(step * 7 + channel * 50);
  RenderText label;
  label.x = 100;
  label.y = 900;
  label.text = "Channel " + std::to_string(channel) + " step " + std::to_string(step) + " 🎬";
  label.color = Color{255, 255, 255, 255};
  label.size = 48 + 24 * (step % 3);
  label.style = FontStyle(step % 4);
  label.family = FontFamily(channel % 2);
  label.max_width = 1200;
  return {Clear{Color{0, 0, 0, 0}},
          RoundedRect{80, 820, 30, 1400, 160, Color{shade, 40, 90, 230}},
          Rect{80, 980, 1400, 8, Color{255, shade, 0, 255}},
          Text{label},
          Bitmap{1500, 820, kBigBitmap},
          Bitmap{1600, 100, newest_bitmap}};
}

struct Figures {
  uint64_t at_warm_up = 0;  // resident set at the end of the warm-up, bytes
  uint64_t highest = 0;     // highest resident set after it, bytes
};

void churn(test::ServerProcess& s, std::chrono::seconds length, Figures& figures) {
  const VideoFormat formats[] = {VideoFormat::Format1080p25, VideoFormat::Format1080p50a};
  ASSERT_TRUE(command(s, SetFormat{formats[0]}).ok());
  for (uint32_t c = 0; c < kChannels; ++c) ASSERT_TRUE(command(s, SetupChannel{c}).ok());
  ASSERT_TRUE(command(s, bitmap(kBigBitmap, 512)).ok());

  const auto start = Clock::now();
  auto next_print = start;
  uint32_t next_id = 2;
  for (uint32_t step = 0; Clock::now() - start < length; ++step) {
    const auto step_start = Clock::now();
    // Each step replaces something of every kind the server allocates big.
    ASSERT_TRUE(command(s, SetupChannel{step % kChannels}).ok()) << s.stderr_text();
    if (step % 2 == 1) {
      ASSERT_TRUE(command(s, SetFormat{formats[step / 2 % 2]}).ok());
    }
    const uint32_t newest = next_id++;
    ASSERT_TRUE(command(s, bitmap(newest, 16 + step % 48)).ok());
    // A second upload of a taken id: read whole, then refused.
    EXPECT_FALSE(command(s, bitmap(kBigBitmap, 512 + step % 256)).ok());
    for (uint32_t c = 0; c < kChannels; ++c) {
      ASSERT_TRUE(
          s.send(RenderCommandStreamMessage(SetChannelCommands{c, list(step, c, newest)})).ok());
      ASSERT_TRUE(s.read_ack().ok()) << s.stderr_text();
    }

    const auto elapsed = Clock::now() - start;
    const uint64_t rss = resident_bytes(s.pid());
    if (elapsed >= kWarmUp) {
      if (figures.at_warm_up == 0) figures.at_warm_up = rss;
      figures.highest = std::max(figures.highest, rss);
    }
    if (Clock::now() >= next_print) {
      std::printf("churn: %3lld s  step %4u  RSS %6.1f MB\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()),
                  step, rss / 1048576.0);
      std::fflush(stdout);
      next_print += 10s;
    }
    std::this_thread::sleep_until(step_start + kStep);
  }
}

TEST(ChurnE2E, MemoryStaysFlatUnderSetUpsFormatsBitmapsAndLists) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("frame_stores=4");
  auto s = start_server(&card);
  // Reads the timecode reports, as a client must: a full pipe would hold up
  // the timecode thread and with it every SetFormat. Ends when the server does.
  std::thread drain([fd = s->timecode_fd()] {
    uint8_t buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });

  Figures figures;
  churn(*s, churn_length(), figures);
  if (!HasFatalFailure()) {
    EXPECT_TRUE(command(*s, Exit{}).ok());
  }
  s->send_signal(SIGKILL);  // in case it still runs
  s->wait();
  drain.join();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_GT(figures.at_warm_up, 0u);
  std::printf("churn: RSS %.1f MB after the warm-up, highest %.1f MB after it\n",
              figures.at_warm_up / 1048576.0, figures.highest / 1048576.0);
  EXPECT_LE(figures.highest - figures.at_warm_up, kFlatWithin)
      << "grew by " << (figures.highest - figures.at_warm_up) / 1048576.0
      << " MB after the warm-up";
}

}  // namespace
}  // namespace morvane
