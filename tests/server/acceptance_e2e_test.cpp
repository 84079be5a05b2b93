// What a client sees end to end, beyond the control-plane and output suites:
// which card frame each list lands in across re-set-ups and format changes,
// routing corner cases, bursts beyond the queues, commands queued behind
// Exit, a command pipe cut inside a message, timecode reports of cards with
// few LTC signals, and a preview of a channel the main thread does not know.

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using e2e::command;
using e2e::eventually;
using e2e::start_server;
using e2e::TestCard;
using Pixel = std::array<uint8_t, 4>;  // as stored in card memory: B, G, R, A

Pixel first_pixel(const sim::CardView& card, uint32_t frame) {
  const std::vector<uint8_t> b = card.read_frame(frame, 0, 4);
  return b.size() == 4 ? Pixel{b[0], b[1], b[2], b[3]} : Pixel{};
}

// ---- which frame buffer a list lands in ----------------------------------------

// One step: a list for channel 0 (or a control command), then the frame the
// channel shows and the first pixel of that frame once the step has settled.
struct Step {
  const char* what;
  std::variant<std::vector<RenderCommand>, ControlCommand> send;
  uint32_t frame;
  Pixel pixel;
};

std::vector<RenderCommand> clear(uint8_t r) { return {Clear{Color{r, 0, 0, 255}}}; }

TEST(AcceptanceE2E, ListsAlternateFramesAcrossSetUpsAndFormatChanges) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Pixel red10{0, 0, 10, 255}, red20{0, 0, 20, 255}, red30{0, 0, 30, 255};
  const Case cases[] = {
      {"a new set-up starts again at the odd frame",
       {{"first list", clear(10), 1, red10},
        {"set up again", SetupChannel{0}, 1, red10},
        {"next list", clear(20), 1, red20},
        {"then the even frame", clear(30), 0, red30}}},
      {"a format change keeps the toggle and the shown frame",
       {{"first list", clear(10), 1, red10},
        {"new format", SetFormat{VideoFormat::Format1080p25}, 1, red10},
        {"next list", clear(20), 0, red20}}},
      {"an empty list writes transparent black and is switched to",
       {{"first list", clear(10), 1, red10},
        {"empty list", std::vector<RenderCommand>{}, 0, Pixel{0, 0, 0, 0}},
        {"next list", clear(20), 1, red20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCard card("frame_stores=4");
    // Frame 0 starts with something in it, so that an empty list shows.
    const std::vector<uint8_t> junk(64, 0x5a);
    ASSERT_TRUE(card.view->write_frame(0, 0, junk.data(), junk.size()));
    auto s = start_server(&card);
    ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p50a}).ok());
    ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      if (const auto* list = std::get_if<std::vector<RenderCommand>>(&step.send)) {
        ASSERT_TRUE(s->send(RenderCommandStreamMessage(SetChannelCommands{0, *list})).ok());
        ASSERT_TRUE(s->read_ack().ok()) << s->stderr_text();
      } else {
        ASSERT_TRUE(command(*s, std::get<ControlCommand>(step.send)).ok()) << s->stderr_text();
      }
      EXPECT_TRUE(eventually([&] {
        return card.view->effective_output_frame(0) == step.frame &&
               first_pixel(*card.view, step.frame) == step.pixel;
      })) << "shows frame " << card.view->effective_output_frame(0);
    }
    if (std::holds_alternative<std::vector<RenderCommand>>(c.steps.back().send) &&
        std::get<std::vector<RenderCommand>>(c.steps.back().send).empty()) {
      const std::vector<uint8_t> frame = card.view->read_frame(0, 0, junk.size());
      EXPECT_EQ(frame, std::vector<uint8_t>(junk.size(), 0));
    }
  }
}

TEST(AcceptanceE2E, AListForAChannelBeyondTheFrameStoresIsAcknowledgedAndLeavesTheCardAlone) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("frame_stores=2");
  auto s = start_server(&card);
  ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p50a}).ok());
  ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
  ASSERT_TRUE(command(*s, SetupChannel{2}).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->send(RenderCommandStreamMessage(SetChannelCommands{2, clear(40)})).ok());
    ASSERT_TRUE(s->read_ack().ok()) << s->stderr_text();
  }
  // Channel 0 still gets its list; nothing went into channel 2's frames.
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(SetChannelCommands{0, clear(10)})).ok());
  ASSERT_TRUE(s->read_ack().ok());
  EXPECT_TRUE(eventually([&] { return first_pixel(*card.view, 1) == Pixel{0, 0, 10, 255}; }));
  EXPECT_EQ(first_pixel(*card.view, 4), Pixel{});
  EXPECT_EQ(first_pixel(*card.view, 5), Pixel{});
  EXPECT_TRUE(command(*s, Exit{}).ok());
}

// ---- routing ------------------------------------------------------------------------

TEST(AcceptanceE2E, RoutingConnectsWhatItIsAskedAndDisconnectsNothing) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  using sim::OutputXptKind;
  struct Route {
    RouteOutput route;
    uint16_t output;        // the output then checked
    uint32_t source;        // what feeds it afterwards
  };
  struct Case {
    const char* what;
    std::vector<Route> routes;
  };
  const Case cases[] = {
      {"key on the fill's own output: the key is connected last",
       {{{0, 1, uint16_t{1}}, 1, sim::output_xpt(OutputXptKind::CscKeyYuv, 0)}}},
      {"one output from two channels: the second wins",
       {{{0, 0, std::nullopt}, 0, sim::output_xpt(OutputXptKind::CscVideoYuv, 0)},
        {{1, 0, std::nullopt}, 0, sim::output_xpt(OutputXptKind::CscVideoYuv, 1)}}},
      {"a channel never set up is routed all the same",
       {{{3, 2, std::nullopt}, 2, sim::output_xpt(OutputXptKind::CscVideoYuv, 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCard card("frame_stores=4;sdi_outputs=4");
    auto s = start_server(&card);
    ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p50a}).ok());
    ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
    ASSERT_TRUE(command(*s, SetupChannel{1}).ok());
    for (const Route& r : c.routes) {
      ASSERT_TRUE(command(*s, r.route).ok()) << s->stderr_text();
      EXPECT_EQ(card.view->sdi_output(r.output).source, r.source);
    }
  }
}

// ---- the order of replies around Exit and a cut command pipe ----------------------------

TEST(AcceptanceE2E, CommandsQueuedBehindExitAreNeitherReadNorAnswered) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card;
  auto s = start_server(&card);
  std::vector<uint8_t> all = test::bytes_of(ControlCommand(Exit{}));
  for (const ControlCommand& c : {ControlCommand(GetChannelCount{}), ControlCommand(Exit{})}) {
    const auto b = test::bytes_of(c);
    all.insert(all.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(s->write_stdin(all).ok());
  auto reply = s->read_reply();
  ASSERT_TRUE(reply.ok() && reply.value().ok()) << s->stderr_text();
  EXPECT_TRUE(s->sees_eof(s->reply_fd())) << "one reply, then the pipe closes";
  auto status = s->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_FALSE(card.view->claim().held);
}

// More format and bitmap hand-offs than the render and timecode queues hold,
// sent at once: the control thread waits on the full queues, and every
// command still gets its one reply, in order.
TEST(AcceptanceE2E, ABurstBeyondTheQueueCapacitiesIsAnsweredInOrder) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("frame_stores=4");
  auto s = start_server(&card);
  ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p50a}).ok());
  ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
  std::vector<uint8_t> all;
  const int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    const VideoFormat f = i % 2 ? VideoFormat::Format1080p50a : VideoFormat::Format1080p25;
    for (const ControlCommand& c :
         {ControlCommand(SetFormat{f}), ControlCommand(AddBitmap{uint32_t(i), 1, 1, {1, 2, 3, 4}}),
          ControlCommand(AddBitmap{uint32_t(i), 1, 1, {1, 2, 3, 4}})}) {
      const auto b = test::bytes_of(c);
      all.insert(all.end(), b.begin(), b.end());
    }
  }
  ASSERT_TRUE(s->write_stdin(all).ok());
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto format = s->read_reply();
    ASSERT_TRUE(format.ok()) << s->stderr_text();
    EXPECT_TRUE(format.value().ok());
    auto first = s->read_reply();
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first.value().ok());
    auto again = s->read_reply();
    ASSERT_TRUE(again.ok());
    ASSERT_FALSE(again.value().ok());
    EXPECT_EQ(again.value().error(), Error::BitmapAlreadySet);
  }
  EXPECT_TRUE(eventually([&] { return card.view->channel(0).video_format == 23u; }))
      << "the last format (1080p50a) applies";
  EXPECT_TRUE(command(*s, Exit{}).ok());
}

TEST(AcceptanceE2E, ASetUpBehindTwoFormatsIsAnsweredOnceItsFrameStorePlaysTheSecond) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  TestCard card("frame_stores=8");
  auto s = start_server(&card);
  ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p25}).ok());
  for (uint32_t ch = 0; ch < 8; ++ch) ASSERT_TRUE(command(*s, SetupChannel{ch}).ok());
  // The render thread re-applies each format to all eight channels, which
  // takes long enough for the set-up to arrive while it is still on the
  // first.
  const VideoFormat formats[] = {VideoFormat::Format1080p25, VideoFormat::Format1080p50a,
                                 VideoFormat::Format1080i50};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const VideoFormat first = formats[round % 3];
    const VideoFormat second = formats[(round + 1) % 3];
    std::vector<uint8_t> burst;
    for (const ControlCommand& c : {ControlCommand(SetFormat{first}), ControlCommand(SetFormat{second}),
                                    ControlCommand(SetupChannel{0})}) {
      const auto b = test::bytes_of(c);
      burst.insert(burst.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(s->write_stdin(burst).ok());
    for (int reply = 0; reply < 3; ++reply) {
      auto r = s->read_reply();
      ASSERT_TRUE(r.ok() && r.value().ok()) << s->stderr_text();
    }
    EXPECT_EQ(card.view->channel(0).video_format, video_format_to_ntv2(second));
  }
  EXPECT_TRUE(command(*s, Exit{}).ok());
}

TEST(AcceptanceE2E, ACommandPipeCutInsideAMessageEndsTheProcess) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"inside the variant index", {0, 0}},
      {"inside the channel number", {0, 0, 0, 0, 0, 0}},
      {"inside the list length", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"a command missing", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = start_server(nullptr);
    ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p25}).ok());
    ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
    ASSERT_TRUE(s->write_command_pipe(c.bytes).ok());
    s->close_command();
    auto status = s->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->is_exit(0)) << status->to_string();
    EXPECT_NE(s->stderr_text().find("failed to fill whole buffer"), std::string::npos)
        << s->stderr_text();
    EXPECT_TRUE(s->sees_eof(s->ack_fd())) << "no acknowledgement";
  }
}

// ---- timecode reports of cards with few LTC signals ---------------------------------------

TEST(AcceptanceE2E, TimecodeReportsHaveOneEntryPerLtcInput) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  struct Case {
    const char* model;
    size_t entries;
  };
  for (const Case& c : {Case{"ltc_inputs=0", 0}, Case{"ltc_inputs=1;ltc_present=none", 1},
                        Case{"ltc_inputs=2;ltc_present=none", 2}}) {
    SCOPED_TRACE(c.model);
    TestCard card(c.model);
    auto s = start_server(&card);
    for (int i = 0; i < 3; ++i) {
      auto report = s->read_timecode_report();
      ASSERT_TRUE(report.ok());
      ASSERT_EQ(report.value().timecodes.size(), c.entries);
      for (const auto& t : report.value().timecodes) EXPECT_FALSE(t.has_value());
      EXPECT_EQ(report.value().reference, 0u) << "external after start-up";
    }
    EXPECT_TRUE(command(*s, Exit{}).ok());
  }
}

// ---- a preview of a channel the main thread does not know ------------------------------------

TEST(AcceptanceE2E, APreviewOfAGapInTheChannelsClosesWithoutEndingTheServer) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  auto s = start_server(nullptr);
  ASSERT_TRUE(command(*s, SetFormat{VideoFormat::Format1080p25}).ok());
  ASSERT_TRUE(command(*s, SetupChannel{0}).ok());
  ASSERT_TRUE(command(*s, SetupChannel{5}).ok());
  ASSERT_TRUE(command(*s, ShowPreview{1}).ok());  // 1 is below the two channels set up
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(SetChannelCommands{0, clear(10)})).ok());
  ASSERT_TRUE(s->read_ack().ok());
  EXPECT_TRUE(s->still_running_after(test::Timeout(300))) << s->stderr_text();
  EXPECT_TRUE(command(*s, SetupChannel{1}).ok()) << s->stderr_text();
  EXPECT_TRUE(command(*s, Exit{}).ok());
  auto status = s->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
}

}  // namespace
}  // namespace morvane
