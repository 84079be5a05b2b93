// The control plane end to end: a real server process, driven through the
// test client, on a simulated card inspected from here (or without a card).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "log/log.hpp"

namespace morvane {
namespace {

using e2e::command;
using e2e::start_server;
using e2e::TestCard;
using Reply = Result<void, Error>;

const Reply kOk{};
Reply err(Error e) { return failure(e); }

::testing::AssertionResult same(const Reply& got, const Reply& want) {
  if (got.ok() == want.ok() && (got.ok() || got.error() == want.error())) {
    return ::testing::AssertionSuccess();
  }
  auto text = [](const Reply& r) {
    return r.ok() ? std::string("Ok") : "Error " + std::to_string(error_wire_index(r.error()));
  };
  return ::testing::AssertionFailure() << "got " << text(got) << ", want " << text(want);
}

uint32_t count(test::ServerProcess& s, const ControlCommand& c) {
  EXPECT_TRUE(s.send(c).ok());
  auto r = s.read_count_reply();
  EXPECT_TRUE(r.ok() && r.value().ok()) << s.stderr_text();
  return r.ok() && r.value().ok() ? r.value().value() : UINT32_MAX;
}

SetChannelCommands list_for(uint32_t channel) {
  return {channel, {Clear{Color{0, 0, 0, 0}}, Rect{10, 10, 100, 50, Color{255, 0, 0, 255}}}};
}

// Ends the server with Exit, so that its standard error is complete.
std::string exit_and_collect_stderr(test::ServerProcess& s) {
  EXPECT_TRUE(same(command(s, Exit{}), kOk));
  auto status = s.wait();
  EXPECT_TRUE(status && status->is_exit(0));
  return s.stderr_text();
}

class ControlE2E : public ::testing::Test {
 protected:
  void SetUp() override { MORVANE_SKIP_WITHOUT_REALTIME(); }
};

// ---- counts ----------------------------------------------------------------

TEST_F(ControlE2E, CountsComeFromTheCardModelAndAreZeroWithoutACard) {
  struct Case {
    std::optional<std::string> model;
    uint32_t channels;
    uint32_t outputs;
  };
  for (const Case& c : {Case{std::nullopt, 0, 0}, Case{"frame_stores=4;sdi_outputs=4", 4, 4},
                        Case{"frame_stores=2;sdi_outputs=3", 2, 3}}) {
    SCOPED_TRACE(c.model.value_or("no card"));
    std::optional<TestCard> card;
    if (c.model) card.emplace(*c.model);
    auto s = start_server(card ? &*card : nullptr);
    EXPECT_EQ(count(*s, GetChannelCount{}), c.channels);
    EXPECT_EQ(count(*s, GetOutputCount{}), c.outputs);
  }
}

// ---- formats and channel set-up ---------------------------------------------

TEST_F(ControlE2E, WithoutACardEveryFormatIsAcceptedAndChannelsAreInternal) {
  auto s = start_server(nullptr);
  EXPECT_TRUE(same(command(*s, SetupChannel{0}), err(Error::ConfigurationError)));  // no format
  for (uint32_t f = 0; f < kVideoFormatCount; ++f) {
    EXPECT_TRUE(same(command(*s, SetFormat{static_cast<VideoFormat>(f)}), kOk)) << f;
  }
  EXPECT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  EXPECT_TRUE(same(command(*s, SetupChannel{7}), kOk));
  EXPECT_TRUE(same(command(*s, RouteOutput{0, 0, std::nullopt}), err(Error::ConfigurationError)));
}

TEST_F(ControlE2E, AFormatTheModelRefusesLeavesTheCurrentFormat) {
  TestCard card("frame_stores=4;formats=10,23");  // 1080p25 and 1080p50a only
  auto s = start_server(&card);
  EXPECT_TRUE(same(command(*s, SetupChannel{0}), err(Error::ConfigurationError)));
  EXPECT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080i50}), err(Error::UnsupportedFormat)));
  EXPECT_TRUE(same(command(*s, SetupChannel{0}), err(Error::ConfigurationError)));  // still none
  EXPECT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  EXPECT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p60a}), err(Error::UnsupportedFormat)));
  EXPECT_TRUE(same(command(*s, SetupChannel{1}), kOk));
  EXPECT_EQ(card.view->channel(1).video_format, 10u);  // the format set before the refusal
}

TEST_F(ControlE2E, CardChannelsConfigureTheFrameStoreAndTheRestAreInternal) {
  TestCard card("frame_stores=4");
  auto s = start_server(&card);
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p50a}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{2}), kOk));
  const sim::ChannelState ch = card.view->channel(2);
  EXPECT_TRUE(ch.enabled);
  EXPECT_TRUE(ch.subscribed);
  EXPECT_EQ(ch.video_format, 23u);
  EXPECT_EQ(ch.frame_buffer_format, 2u);  // ARGB
  EXPECT_EQ(ch.register_write_mode, 1u);  // synchronised to the frame
  EXPECT_EQ(ch.mode, 0u);
  EXPECT_EQ(ch.orientation, 0u);
  EXPECT_EQ(card.view->route(sim::input_xpt(sim::InputXptKind::CscVideoInput, 2)),
            sim::output_xpt(sim::OutputXptKind::FrameBufferRgb, 2));

  // Beyond the frame stores: no card call, set up all the same.
  ASSERT_TRUE(same(command(*s, SetupChannel{4}), kOk));
  EXPECT_FALSE(card.view->channel(4).enabled);

  // Twice for one channel: both answer, lists reach the channel afterwards.
  ASSERT_TRUE(same(command(*s, SetupChannel{2}), kOk));
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(list_for(2))).ok());
  EXPECT_TRUE(s->read_ack().ok()) << s->stderr_text();
}

TEST_F(ControlE2E, AFailedFrameStoreCallAnswersConfigurationError) {
  TestCard card("frame_stores=4;fail=EnableChannel@1-1");
  auto s = start_server(&card);
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  EXPECT_TRUE(same(command(*s, SetupChannel{0}), err(Error::ConfigurationError)));
  EXPECT_FALSE(card.view->channel(0).enabled);
  EXPECT_EQ(card.view->channel(0).frame_buffer_format, 2u);  // the earlier calls stay
  // Not in the map: a list for it ends the command thread (no acknowledgement).
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(list_for(0))).ok());
  EXPECT_TRUE(s->sees_eof(s->ack_fd()));
  EXPECT_TRUE(same(command(*s, SetupChannel{0}), kOk));  // the second call succeeds
}

TEST_F(ControlE2E, ARenderThreadEndedByACardFailureRefusesLaterHandOffs) {
  TestCard card("frame_stores=4;fail=DMAWriteFrame@1-1");
  auto s = start_server(&card);
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(list_for(0))).ok());
  ASSERT_TRUE(s->read_ack().ok());
  // The failed write ends the render thread; format sends then fail.
  Reply format = kOk;
  for (int i = 0; i < 500 && format.ok(); ++i) {
    format = command(*s, SetFormat{VideoFormat::Format1080p25});
  }
  EXPECT_TRUE(same(format, err(Error::ConfigurationError)));
  EXPECT_TRUE(same(command(*s, SetupChannel{1}), err(Error::ConfigurationError)));
  EXPECT_TRUE(same(command(*s, AddBitmap{3, 1, 1, {1, 2, 3, 4}}), err(Error::ConfigurationError)));
  EXPECT_TRUE(same(command(*s, AddBitmap{3, 1, 1, {1, 2, 3, 4}}), err(Error::BitmapAlreadySet)));
  EXPECT_TRUE(same(command(*s, AddBitmap{4, 1, 1, {1}}), err(Error::InvalidBitmap)));
  EXPECT_EQ(count(*s, GetOutputCount{}), 5u);  // the rest works as before
  // Exit still joins (at once), unlocks and releases.
  EXPECT_TRUE(same(command(*s, Exit{}), kOk));
  auto status = s->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_FALSE(card.view->claim().held);
  EXPECT_EQ(card.view->locked_buffer_count(), 0u);
}

// A render thread that ends with a set-up still unforwarded answers that
// set-up ConfigurationError, like every hand-off after it: whether the set-up's
// own buffer lock failed, or a format change ended the thread while the
// set-up sent right behind it was still queued.
TEST_F(ControlE2E, ARenderThreadEndingDuringSetUpAnswersConfigurationError) {
  auto exits_cleanly = [](test::ServerProcess& s) {
    EXPECT_TRUE(same(command(s, Exit{}), kOk));
    auto status = s.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->is_exit(0)) << status->to_string() << "\n" << s.stderr_text();
  };
  {
    TestCard card("frame_stores=4;fail=DMABufferLock@1-1");
    auto s = start_server(&card);
    ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
    EXPECT_TRUE(same(command(*s, SetupChannel{0}), err(Error::ConfigurationError)));
    EXPECT_TRUE(same(command(*s, SetupChannel{1}), err(Error::ConfigurationError)));
    exits_cleanly(*s);
  }
  // Back to back, the set-up mostly lands while the thread tears down; when
  // the thread takes it before the format it is set up, which is fine too.
  std::vector<uint8_t> format_then_setup =
      test::bytes_of(ControlCommand(SetFormat{VideoFormat::Format1080p50a}));
  const auto setup = test::bytes_of(ControlCommand(SetupChannel{1}));
  format_then_setup.insert(format_then_setup.end(), setup.begin(), setup.end());
  int refused = 0;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    TestCard card("frame_stores=4;fail=DMABufferUnlock");
    auto s = start_server(&card);
    ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
    // An internal channel's set-up passes the render thread in the iteration
    // that takes the first format, so that format meets no buffer to unlock.
    ASSERT_TRUE(same(command(*s, SetupChannel{5}), kOk));
    ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
    ASSERT_TRUE(s->write_stdin(format_then_setup).ok());
    auto format = s->read_reply();
    ASSERT_TRUE(format.ok()) << format.error().to_string() << s->stderr_text();
    ASSERT_TRUE(same(*format, kOk));
    auto raced = s->read_reply();
    ASSERT_TRUE(raced.ok()) << "no reply to the racing set-up: " << s->stderr_text();
    if (!raced->ok()) {
      EXPECT_TRUE(same(*raced, err(Error::ConfigurationError)));
      ++refused;
    }
    EXPECT_TRUE(same(command(*s, SetupChannel{2}), err(Error::ConfigurationError)));
    exits_cleanly(*s);
  }
  EXPECT_GT(refused, 0) << "no round raced the teardown";
}

// ---- previews ----------------------------------------------------------------

TEST_F(ControlE2E, ShowPreviewComparesWithTheNumberOfChannelsSetUp) {
  auto s = start_server(nullptr);
  EXPECT_TRUE(same(command(*s, ShowPreview{0}), err(Error::InvalidChannel)));
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{5}), kOk));
  struct Case {
    uint32_t channel;
    Reply want;
  };
  for (const Case& c : {Case{0, kOk}, Case{1, kOk}, Case{2, err(Error::InvalidChannel)},
                        Case{5, err(Error::InvalidChannel)},
                        Case{UINT32_MAX, err(Error::InvalidChannel)}}) {
    EXPECT_TRUE(same(command(*s, ShowPreview{c.channel}), c.want)) << c.channel;
  }
}

// ---- bitmaps -----------------------------------------------------------------

TEST_F(ControlE2E, BitmapsCheckLengthBeforeId) {
  auto s = start_server(nullptr);
  const std::vector<uint8_t> two_by_two(16, 0x80);
  struct Case {
    const char* what;
    AddBitmap bitmap;
    Reply want;
  };
  const Case cases[] = {
      {"first upload", {1, 2, 2, two_by_two}, kOk},
      {"same id", {1, 2, 2, two_by_two}, err(Error::BitmapAlreadySet)},
      {"taken id, wrong length", {1, 2, 2, std::vector<uint8_t>(15)}, err(Error::InvalidBitmap)},
      {"short data", {2, 2, 2, std::vector<uint8_t>(15)}, err(Error::InvalidBitmap)},
      {"id not taken by the refusal", {2, 2, 2, two_by_two}, kOk},
      {"empty", {3, 0, 0, {}}, kOk},
      {"width x height wraps to 0", {4, uint64_t{1} << 32, uint64_t{1} << 32, {}},
       err(Error::InvalidBitmap)},
      {"times four wraps to 0", {5, uint64_t{1} << 62, 1, {}}, err(Error::InvalidBitmap)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same(command(*s, c.bitmap), c.want)) << c.what;
  }
}

// ---- acknowledgements and the command thread ----------------------------------

TEST_F(ControlE2E, AClientThatStopsReadingAcknowledgementsStallsChannelSetUp) {
  auto s = start_server(nullptr);
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  const int ack_capacity = fcntl(s->ack_fd(), F_GETPIPE_SZ);
  ASSERT_GT(ack_capacity, 0);
  // One more list than the acknowledgement pipe holds: the command thread
  // then blocks in its write, holding the map's read lock.
  const int lists = ack_capacity / 4 + 1;
  const auto message = test::bytes_of(RenderCommandStreamMessage(SetChannelCommands{0, {}}));
  std::vector<uint8_t> all;
  for (int i = 0; i < lists; ++i) all.insert(all.end(), message.begin(), message.end());
  ASSERT_TRUE(s->write_command_pipe(all).ok());
  int queued = 0;
  while (queued < ack_capacity) {
    ASSERT_TRUE(s->still_running_after(test::Timeout(5)));
    ASSERT_EQ(ioctl(s->ack_fd(), FIONREAD, &queued), 0);
  }

  ASSERT_TRUE(s->send(SetupChannel{1}).ok());
  auto stalled = s->read_reply(test::Timeout(300));
  ASSERT_FALSE(stalled.ok()) << "SetupChannel answered while the map was read-locked";

  for (int i = 0; i < lists; ++i) ASSERT_TRUE(s->read_ack().ok()) << i;
  auto reply = s->read_reply();
  ASSERT_TRUE(reply.ok()) << s->stderr_text();
  EXPECT_TRUE(same(reply.value(), kOk));
}

TEST_F(ControlE2E, AListForAChannelNeverSetUpEndsOnlyTheCommandThread) {
  auto s = start_server(nullptr, "morvane_aja_server::renderer=trace");
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(Resume{})).ok());
  ASSERT_TRUE(s->read_ack().ok());
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(list_for(0))).ok());
  ASSERT_TRUE(s->read_ack().ok());
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(list_for(3))).ok());
  EXPECT_TRUE(s->sees_eof(s->ack_fd()));  // no acknowledgement, the pipe closed
  // The server's reading end is closed too.
  IoStatus late = s->send(RenderCommandStreamMessage(Resume{}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().os_error(), EPIPE);

  // Everything else goes on.
  EXPECT_EQ(count(*s, GetChannelCount{}), 0u);
  EXPECT_TRUE(same(command(*s, SetupChannel{3}), kOk));
  EXPECT_TRUE(s->read_timecode_report().ok());
  EXPECT_TRUE(s->still_running_after(test::Timeout(50)));

  // One trace line per stored list, before its acknowledgement.
  int spent = 0;
  for (const std::string& m : e2e::log_messages(exit_and_collect_stderr(*s), log::kTargetRenderer)) {
    if (m.starts_with("Spent ") && m.ends_with(" waiting for channels lock")) ++spent;
  }
  EXPECT_EQ(spent, 1);
}

TEST_F(ControlE2E, NoTraceLineWithoutTraceLevel) {
  auto s = start_server(nullptr, "morvane_aja_server::renderer=debug");
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(list_for(0))).ok());
  ASSERT_TRUE(s->read_ack().ok());
  EXPECT_EQ(exit_and_collect_stderr(*s).find("waiting for channels lock"), std::string::npos);
}

// ---- routing -----------------------------------------------------------------

// The routing records by their number, 1 to 14.
const std::vector<std::string> kRoutingTexts = {
    "checking if device has BiDi SDI",
    "setting output SDI direction",
    "setting key SDI direction",
    "setting SDI standard",
    "setting SDI Level A to Level B conversion",
    "setting SDI RGB Level A conversion",
    "setting key SDI standard",
    "setting key SDI Level A to Level B conversion",
    "setting key SDI RGB Level A conversion",
    "getting CrossPoint for CSC",
    "getting CrossPoint for SDI",
    "connecting CrossPoints",
    "getting CrossPoint for CSC key",
    "getting CrossPoint for key SDI"};

// The routing records on standard error, in order.
std::vector<std::string> routing_texts(const std::string& stderr_text) {
  std::vector<std::string> out;
  for (const std::string& m : e2e::log_messages(stderr_text, log::kTargetRenderer)) {
    if (std::find(kRoutingTexts.begin(), kRoutingTexts.end(), m) != kRoutingTexts.end()) {
      out.push_back(m);
    }
  }
  return out;
}

std::vector<std::string> texts(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(kRoutingTexts.at(static_cast<size_t>(n - 1)));
  return out;
}

TEST_F(ControlE2E, RoutingLogsEveryStepInOrderAndConnectsTheOutputs) {
  struct Case {
    const char* model;
    std::optional<uint16_t> key;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"bidi=true", 1, texts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 12})},
      {"bidi=false", 1, texts({1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 12})},
      {"bidi=true", std::nullopt, texts({1, 2, 4, 5, 6, 10, 11, 12})},
      {"bidi=false", std::nullopt, texts({1, 4, 5, 6, 10, 11, 12})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.key ? " with key" : " without key"));
    TestCard card(std::string("frame_stores=4;sdi_outputs=4;") + c.model);
    auto s = start_server(&card, "morvane_aja_server::renderer=info");
    ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p50a}), kOk));
    ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
    ASSERT_TRUE(same(command(*s, RouteOutput{0, 0, c.key}), kOk));

    const sim::SdiOutputState fill = card.view->sdi_output(0);
    EXPECT_EQ(fill.source, sim::output_xpt(sim::OutputXptKind::CscVideoYuv, 0));
    EXPECT_TRUE(fill.transmit);  // set here with bidirectional SDI, always so without
    EXPECT_FALSE(fill.level_a_to_b);
    EXPECT_FALSE(fill.rgb_level_a);
    const sim::SdiOutputState key = card.view->sdi_output(1);
    EXPECT_EQ(key.source, c.key ? sim::output_xpt(sim::OutputXptKind::CscKeyYuv, 0) : sim::kNoSource);
    EXPECT_EQ(routing_texts(exit_and_collect_stderr(*s)), c.records);
  }
}

TEST_F(ControlE2E, RoutingRefusalsLogAndChangeNothing) {
  TestCard card("frame_stores=4;sdi_outputs=4");
  auto s = start_server(&card, "morvane_aja_server::renderer=info");
  EXPECT_TRUE(same(command(*s, RouteOutput{0, 0, std::nullopt}), err(Error::ConfigurationError)));
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  EXPECT_TRUE(same(command(*s, RouteOutput{0, 4, std::nullopt}), err(Error::InvalidOutput)));
  EXPECT_TRUE(same(command(*s, RouteOutput{0, 0, uint16_t{4}}), err(Error::InvalidOutput)));
  EXPECT_EQ(card.view->sdi_output(0).source, sim::kNoSource);
  EXPECT_EQ(card.view->sdi_output(0).standard, 0u);  // the fill output untouched

  // A converter the routing tables do not know fails at its look-up, after
  // the output has been configured.
  EXPECT_TRUE(same(command(*s, RouteOutput{9, 0, std::nullopt}), err(Error::ConfigurationError)));
  EXPECT_EQ(card.view->sdi_output(0).source, sim::kNoSource);
  // The refusals before it logged nothing.
  EXPECT_EQ(routing_texts(exit_and_collect_stderr(*s)), texts({1, 2, 4, 5, 6, 10}));
}

// ---- thread priorities ---------------------------------------------------------

std::string link_of(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).string();
}

// The policy of the server's thread that is blocked reading the descriptor
// whose link (for a pipe "pipe:[inode]") is `target`; -1 if none is.
int policy_of_reader(pid_t pid, const std::string& target) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
    // "nr arg0 ..." while blocked in a system call; "running" otherwise.
    std::string nr, fd;
    std::ifstream(task.path() / "syscall") >> nr >> fd;
    if (nr != std::to_string(SYS_read) || !fd.starts_with("0x")) continue;
    if (link_of(proc / "fd" / std::to_string(std::stoul(fd, nullptr, 16))) != target) continue;
    return sched_getscheduler(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return -1;
}

TEST_F(ControlE2E, OnlyTheMainThreadOfTheControlPlaneRunsRealTime) {
  auto s = start_server(nullptr, "morvane_aja_server::renderer=info");
  // Both readers have got past their start: each has answered once.
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(Resume{})).ok());
  ASSERT_TRUE(s->read_ack().ok());

  sched_param main_param{};
  ASSERT_EQ(sched_getparam(s->pid(), &main_param), 0);
  EXPECT_EQ(sched_getscheduler(s->pid()), SCHED_FIFO);  // the main thread's id is the pid
  EXPECT_EQ(main_param.sched_priority, sched_get_priority_max(SCHED_FIFO));
  // Threads started after the main thread was raised keep the default.
  const std::string server_proc = "/proc/" + std::to_string(s->pid());
  const std::string own_proc = "/proc/" + std::to_string(getpid());
  // A reader that has just answered may not be back in its read yet: wait
  // until it is.
  auto policy_once_blocked = [&](const std::string& target) {
    int policy = -1;
    e2e::eventually([&] { return (policy = policy_of_reader(s->pid(), target)) != -1; });
    return policy;
  };
  EXPECT_EQ(policy_once_blocked(link_of(server_proc + "/fd/0")), SCHED_OTHER) << "control thread";
  EXPECT_EQ(policy_once_blocked(link_of(own_proc + "/fd/" + std::to_string(s->command_fd()))),
            SCHED_OTHER)
      << "command thread";

  int raised = 0;
  for (const std::string& m : e2e::log_messages(exit_and_collect_stderr(*s), log::kTargetRenderer)) {
    if (m == "Setting control thread priority to max") ++raised;
  }
  EXPECT_EQ(raised, 1);
}

// ---- exit ----------------------------------------------------------------------

TEST_F(ControlE2E, ExitHandsTheCardBackRepliesAndEndsWithStatusZero) {
  TestCard card("frame_stores=4");
  auto s = start_server(&card);
  ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p25}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{0}), kOk));
  ASSERT_TRUE(same(command(*s, SetupChannel{1}), kOk));
  EXPECT_TRUE(card.view->claim().held);
  EXPECT_GT(card.view->locked_buffer_count(), 0u);

  EXPECT_TRUE(same(command(*s, Exit{}), kOk));
  auto status = s->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string() << "\n" << s->stderr_text();
  EXPECT_TRUE(s->read_until_eof(s->timecode_fd()).ok());  // closed by its thread
  EXPECT_FALSE(card.view->claim().held);
  EXPECT_EQ(card.view->locked_buffer_count(), 0u);
  EXPECT_FALSE(card.view->channel(0).subscribed);  // only channel 0 is unsubscribed
  EXPECT_TRUE(card.view->channel(1).subscribed);
}

TEST_F(ControlE2E, ExitWithoutACard) {
  auto s = start_server(nullptr);
  EXPECT_TRUE(same(command(*s, SetTimecode{RP188{1, 2, 3}}), kOk));
  EXPECT_TRUE(same(command(*s, Exit{}), kOk));
  auto status = s->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_TRUE(s->read_until_eof(s->timecode_fd()).ok());
}

// A client that has stopped reading timecode reports holds up neither format
// changes nor Exit, and what it does read afterwards is whole reports, in
// order, up to the end.
TEST_F(ControlE2E, ExitIsAnsweredAtOnceWhileTheTimecodePipeIsFull) {
  constexpr size_t kChunk = 4096;  // at most PIPE_BUF: each filler write is whole
  for (bool with_card : {false, true}) {
    SCOPED_TRACE(with_card ? "card" : "no card");
    std::optional<TestCard> card;
    if (with_card) card.emplace("frame_stores=4;ltc_inputs=1;ltc_present=1");
    auto s = start_server(card ? &*card : nullptr);
    ASSERT_TRUE(same(command(*s, SetFormat{VideoFormat::Format1080p50a}), kOk));
    ASSERT_TRUE(e2e::eventually([&] {
      int queued = 0;
      return ::ioctl(s->timecode_fd(), FIONREAD, &queued) == 0 && queued > 0;
    }));
    // A write end of our own, non-blocking without touching the server's: the
    // filler takes every byte of room the reports have left.
    const int filler_fd = ::open(("/proc/self/fd/" + std::to_string(s->timecode_fd())).c_str(),
                                 O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler_fd, 0) << std::strerror(errno);
    const std::vector<uint8_t> filler(kChunk, 0xAA);
    while (::write(filler_fd, filler.data(), filler.size()) > 0) {
    }
    ASSERT_TRUE(s->still_running_after(test::Timeout(100)));  // the thread is now waiting
    // Its format queue holds one: the second would wait on a stuck thread.
    for (VideoFormat f : {VideoFormat::Format1080p25, VideoFormat::Format1080p2997}) {
      ASSERT_TRUE(same(command(*s, SetFormat{f}), kOk));
    }

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->send(Exit{}).ok());
    auto reply = s->read_reply(test::Timeout(2000));
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(reply.ok()) << "no reply to Exit";
    EXPECT_TRUE(same(*reply, kOk));
    EXPECT_LT(waited, std::chrono::milliseconds(100))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    auto status = s->wait();
    ASSERT_TRUE(status && status->is_exit(0));

    ::close(filler_fd);
    auto bytes = s->read_until_eof(s->timecode_fd());
    ASSERT_TRUE(bytes.ok());
    // Reports and filler chunks in any interleaving; nothing torn, nothing else.
    std::span<const uint8_t> rest(*bytes);
    size_t reports = 0;
    while (!rest.empty()) {
      if (rest[0] == 0xAA) {
        ASSERT_GE(rest.size(), kChunk);
        ASSERT_TRUE(std::equal(filler.begin(), filler.end(), rest.begin())) << "torn filler";
        rest = rest.subspan(kChunk);
        continue;
      }
      SpanSource source(rest);
      auto report = decode<TimecodeReport>(source);
      ASSERT_TRUE(report.ok()) << "a torn report after " << reports << " whole ones";
      EXPECT_EQ(report->timecodes.size(), with_card ? 1u : 0u);
      rest = rest.subspan(rest.size() - source.remaining());
      ++reports;
    }
    EXPECT_GT(reports, 0u);
  }
}

TEST_F(ControlE2E, ExitRetriesTheReleaseOnceAndAbortsOnASecondFailure) {
  struct Case {
    const char* fail;
    bool ends_normally;
  };
  for (const Case& c : {Case{"fail=ReleaseStreamForApplication@1-1", true},
                        Case{"fail=ReleaseStreamForApplication@1-2", false}}) {
    SCOPED_TRACE(c.fail);
    TestCard card(c.fail);
    auto s = start_server(&card);
    ASSERT_TRUE(s->send(Exit{}).ok());
    if (c.ends_normally) {
      auto reply = s->read_reply();
      ASSERT_TRUE(reply.ok()) << s->stderr_text();
      EXPECT_TRUE(same(reply.value(), kOk));
      auto status = s->wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->is_exit(0)) << status->to_string();
      EXPECT_FALSE(card.view->claim().held);
    } else {
      auto status = s->wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->is_signal(SIGABRT)) << status->to_string();
      EXPECT_NE(s->stderr_text().find("Failed to release lock on card"), std::string::npos);
      EXPECT_TRUE(s->sees_eof(s->reply_fd()));  // no Exit reply
    }
  }
}

// ---- decoding errors and end of input --------------------------------------------

TEST_F(ControlE2E, DecodingErrorsAndEndOfInputAbort) {
  struct Case {
    const char* what;
    bool on_stdin;                 // else the command pipe
    std::vector<uint8_t> bytes;    // written, then the pipe is left open
    bool close_after;
    const char* message;
  };
  const Case cases[] = {
      {"control variant 9", true, {9, 0, 0, 0}, false, "expected variant index 0 <= i < 9"},
      {"format 16", true, {0, 0, 0, 0, 16, 0, 0, 0}, false, "expected variant index 0 <= i < 16"},
      {"key tag 2", true, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, false, "invalid option tag: 2"},
      {"stdin ends inside a command", true, {3, 0}, true, "failed to fill whole buffer"},
      {"stdin ends", true, {}, true, "failed to fill whole buffer"},
      {"command variant 2", false, {2, 0, 0, 0}, false, "expected variant index 0 <= i < 2"},
      {"command pipe ends", false, {}, true, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = start_server(nullptr);
    if (!c.bytes.empty()) {
      ASSERT_TRUE((c.on_stdin ? s->write_stdin(c.bytes) : s->write_command_pipe(c.bytes)).ok());
    }
    if (c.close_after) c.on_stdin ? s->close_stdin() : s->close_command();
    auto status = s->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->is_signal(SIGABRT)) << status->to_string();
    EXPECT_NE(s->stderr_text().find(c.message), std::string::npos) << s->stderr_text();
  }
}

TEST_F(ControlE2E, AFailedReplyOrAcknowledgementWriteAborts) {
  for (const bool reply : {true, false}) {
    SCOPED_TRACE(reply ? "reply pipe" : "acknowledgement pipe");
    auto s = start_server(nullptr);
    if (reply) {
      s->close_reply();
      ASSERT_TRUE(s->send(GetChannelCount{}).ok());
    } else {
      s->close_ack();
      ASSERT_TRUE(s->send(RenderCommandStreamMessage(Resume{})).ok());
    }
    auto status = s->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->is_signal(SIGABRT)) << status->to_string();
    EXPECT_NE(s->stderr_text().find("(os error 32)"), std::string::npos) << s->stderr_text();
  }
}

TEST_F(ControlE2E, EveryCommandGetsOneReplyInOrder) {
  auto s = start_server(nullptr);
  // All at once, before reading anything.
  const std::vector<ControlCommand> commands = {
      SetupChannel{0}, SetFormat{VideoFormat::Format1080p25}, SetupChannel{0},
      ShowPreview{1},  SetTimecode{},                        AddBitmap{9, 1, 1, {1, 2, 3, 4}},
      RouteOutput{}};
  for (const ControlCommand& c : commands) ASSERT_TRUE(s->send(c).ok());
  const Reply want[] = {err(Error::ConfigurationError), kOk, kOk, err(Error::InvalidChannel), kOk,
                        kOk, err(Error::ConfigurationError)};
  for (const Reply& w : want) {
    auto r = s->read_reply();
    ASSERT_TRUE(r.ok()) << s->stderr_text();
    EXPECT_TRUE(same(r.value(), w));
  }
}

}  // namespace
}  // namespace morvane
