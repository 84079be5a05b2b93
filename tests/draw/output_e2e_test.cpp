// The render and timecode threads end to end: a client's list on the card's
// SDI outputs, frame switches at frame boundaries, the render thread ending
// on a DMA failure, and the timecode reports with and without a card.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using e2e::command;
using e2e::eventually;
using e2e::start_server;
using e2e::TestCard;

void set_up_channel_0(test::ServerProcess& server) {
  ASSERT_TRUE(command(server, SetFormat{VideoFormat::Format1080p50a}).ok());
  ASSERT_TRUE(command(server, SetupChannel{0}).ok());
}

void send_list(test::ServerProcess& server, std::vector<RenderCommand> list) {
  ASSERT_TRUE(server.send(RenderCommandStreamMessage(SetChannelCommands{0, std::move(list)})).ok());
  ASSERT_TRUE(server.read_ack().ok());
}

TEST(OutputE2e, ListIsOnTheFillAndKeyOutputs) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card;
  auto server = start_server(&card);
  set_up_channel_0(*server);
  ASSERT_TRUE(command(*server, RouteOutput{0, 0, uint16_t{1}}).ok());
  send_list(*server, {Rect{100, 100, 200, 100, Color{255, 128, 0, 255}},
                      Rect{500, 100, 200, 100, Color{0, 0, 255, 128}}});
  ASSERT_TRUE(eventually([&] { return card.view->effective_output_frame(0) == 1; }));
  const sim::SdiPicture fill = card.view->sdi_picture(0);
  const sim::SdiPicture key = card.view->sdi_picture(1);
  ASSERT_TRUE(fill.ok) << fill.error;
  ASSERT_TRUE(key.ok) << key.error;
  auto at = [](const sim::Image& im, uint32_t x, uint32_t y) {
    const uint8_t* p = &im.rgb[(y * im.width + x) * 3];
    return std::vector<uint8_t>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(fill.image, 150, 150), (std::vector<uint8_t>{255, 128, 0}));
  EXPECT_EQ(at(key.image, 150, 150), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_EQ(at(key.image, 50, 50), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_NEAR(at(key.image, 550, 150)[0], 128, 1) << "half alpha over nothing keys half";
  EXPECT_NEAR(at(fill.image, 550, 150)[2], 128, 1) << "and fills premultiplied blue";
}

// Letters far too large for a texture cost a glance at their metrics, once:
// the list is on the card within a frame or two with the rest of it drawn,
// and the next list and the next set-up are answered as promptly.
TEST(OutputE2e, TextTooLargeForATextureDoesNotHoldUpTheList) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card;
  auto server = start_server(&card);
  set_up_channel_0(*server);
  ASSERT_TRUE(command(*server, RouteOutput{0, 0, uint16_t{1}}).ok());
  RenderText huge;
  huge.x = 0;
  huge.y = 1000;
  huge.text = std::string(200, 'o');
  huge.color = Color{255, 255, 255, 255};
  huge.size = 30'000;
  huge.max_width = 4'000'000;  // room for all of it: nothing squeezed
  auto blue_at = [&](uint32_t x, uint32_t y) {
    const sim::SdiPicture fill = card.view->sdi_picture(0);
    if (!fill.ok) return false;
    const uint8_t* p = &fill.image.rgb[(y * fill.image.width + x) * 3];
    return p[0] == 0 && p[1] == 0 && p[2] == 255;
  };
  // A list like this is on the card in about 50 ms (under ThreadSanitizer
  // any list takes about 800 ms); the bound is generous against a loaded
  // machine, and far below the 30 s a frame took when every frame rendered
  // each glyph's bitmap again.
  constexpr auto kPrompt = 5s;
  for (int list = 0; list < 2; ++list) {
    const auto sent = std::chrono::steady_clock::now();
    send_list(*server, {Text{huge}, Rect{100 + 200 * list, 100, 50, 50, Color{0, 0, 255, 255}}});
    ASSERT_TRUE(eventually([&] { return blue_at(120 + 200 * list, 120); }, kPrompt)) << "list " << list;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kPrompt);
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(command(*server, SetupChannel{1}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kPrompt);
}

TEST(OutputE2e, SwitchesLandAtFrameBoundariesAlternatingOddFirst) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card;
  auto server = start_server(&card);
  set_up_channel_0(*server);
  uint32_t expected = 1;
  for (int i = 0; i < 4; ++i) {
    const uint64_t sent = sim::CardView::now_ns();
    send_list(*server, {Clear{Color{uint8_t(60 * i), 0, 0, 255}}});
    ASSERT_TRUE(eventually([&] { return card.view->effective_output_frame(0) == expected; }));
    const uint64_t seen = sim::CardView::now_ns();
    const sim::ChannelState s = card.view->channel(0);
    // The switch waited for a boundary: it cannot take effect before the
    // first boundary after the list was sent.
    EXPECT_GE(seen, card.view->next_frame_boundary(0, sent)) << "list " << i;
    EXPECT_FALSE(s.pending_frame.has_value());
    expected = 1 - expected;
  }
}

TEST(OutputE2e, DmaFailureEndsTheRenderThreadAndLaterSetUpsFail) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("fail=DMAWriteFrame");
  auto server = start_server(&card);
  set_up_channel_0(*server);
  send_list(*server, {Clear{Color{1, 2, 3, 255}}});
  // The render thread ends silently; from then on its queues are closed. A
  // bitmap sent before it has ended is accepted and keeps its id, so every
  // attempt takes a new one.
  uint32_t bitmap_id = 0;
  ASSERT_TRUE(eventually([&] {
    auto r = command(*server, AddBitmap{++bitmap_id, 1, 1, {1, 2, 3, 4}});
    return !r.ok() && r.error() == Error::ConfigurationError;
  }));
  EXPECT_EQ(command(*server, SetupChannel{1}).error(), Error::ConfigurationError);
  EXPECT_EQ(command(*server, SetFormat{VideoFormat::Format1080p25}).error(), Error::ConfigurationError);
  EXPECT_EQ(card.view->channel(0).output_frame, 0u) << "nothing was switched";
  EXPECT_TRUE(command(*server, Exit{}).ok());
  auto status = server->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
}

TEST(TimecodeE2e, WithCardEachReportHasOneEntryPerLtcInputAndTheReference) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("ltc_inputs=2");
  card.view->set_ltc_present(0, false);
  card.view->set_ltc_present(1, true);
  auto server = start_server(&card);
  for (int i = 0; i < 3; ++i) {
    auto report = server->read_timecode_report();
    ASSERT_TRUE(report.ok());
    ASSERT_EQ(report.value().timecodes.size(), 2u);
    EXPECT_FALSE(report.value().timecodes[0].has_value());
    EXPECT_TRUE(report.value().timecodes[1].has_value());
    EXPECT_EQ(report.value().reference, 0u) << "external after start-up";
  }
  EXPECT_TRUE(command(*server, Exit{}).ok());
  EXPECT_TRUE(server->read_until_eof(server->timecode_fd()).ok()) << "the pipe closes at exit";
}

// Without a card, count reports over a window: about ten per second before a
// format, about 500 per second (a tenth of a 1080p50 frame) after one. The
// bounds are loose on purpose: a loaded machine may deliver fewer.
TEST(TimecodeE2e, WithoutCardReportsFollowTheTimer) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  auto server = start_server(nullptr);
  auto count_for = [&](std::chrono::milliseconds window) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      auto r = server->read_timecode_report(2s);
      EXPECT_TRUE(r.ok());
      if (!r.ok()) break;
      EXPECT_TRUE(r.value().timecodes.empty());
      EXPECT_EQ(r.value().reference, 3u);
      ++n;
    }
    return n;
  };
  const int before = count_for(1000ms);
  EXPECT_GE(before, 5);
  EXPECT_LE(before, 13);
  ASSERT_TRUE(command(*server, SetFormat{VideoFormat::Format1080p50a}).ok());
  count_for(200ms);  // drain what was queued across the change
  const int after = count_for(500ms);
  EXPECT_GE(after, 60) << "a report every 2 ms";
  EXPECT_LE(after, 260);
}

}  // namespace
}  // namespace morvane
