// The server process from the outside: start-up reply, argument rules,
// standard descriptors, SIGPIPE and the termination signals.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_client.hpp"

namespace morvane::test {
namespace {

// The start-up reply that means success: four zero bytes.
const std::vector<uint8_t> kSuccess = {0, 0, 0, 0};

// Ends a server that has answered: the exit command ends it with status 0
// (and before the control thread exists, it ends by itself after its reply).
void expect_clean_exit(ServerProcess& server) {
  (void)server.send(ControlCommand{Exit{}});
  auto status = server.wait();
  // A failed assertion returns from this helper only, so the calling test carries on with its next
  // statement.
  ASSERT_TRUE(status.has_value()) << "server did not end; stderr:\n" << server.stderr_text();
  EXPECT_TRUE(status->is_exit(0)) << status->to_string() << "\n" << server.stderr_text();
}

TEST(Startup, WritesTheSuccessReplyOnTheReplyPipe) {
  ServerProcess server;
  // Blocks the test until start-up has got as far as the reply, so the exit command is not sent
  // before that.
  auto reply = server.read_bytes(server.reply_fd(), 4);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string() << "\n" << server.stderr_text();
  EXPECT_EQ(*reply, kSuccess);
  expect_clean_exit(server);
  // With the default filter nothing below error is logged, and start-up
  // itself logs no error.
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(Startup, ReadsSignedAndZeroPaddedDescriptors) {
  ServerOptions options;
  // The prefix goes in front of the descriptor numbers, so 7 would be passed as "+007", a form the
  // argument parser accepts.
  options.descriptor_prefix = "+00";
  ServerProcess server(options);
  auto reply = server.read_bytes(server.reply_fd(), 4);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string() << "\n" << server.stderr_text();
  EXPECT_EQ(*reply, kSuccess);
  expect_clean_exit(server);
}

struct BadArguments {
  std::vector<std::string> args;
  // The expected line without its newline, which the comparison adds.
  std::string message;
};

// The server must abort on a bad argument in the first, third or fourth position, and on too few
// arguments. Standard error is compared as a whole, so additional output fails the test too.
TEST(Startup, StopsWithInvalidArgumentsOnAnyBadArgument) {
  const BadArguments cases[] = {
      {{"1", "2", "3", "4294967296"}, "invalid arguments: number too large to fit in target type"},
      {{"1", "2", "3", "-1"}, "invalid arguments: invalid digit found in string"},
      {{"1", "2", "3", "-0"}, "invalid arguments: invalid digit found in string"},
      {{"1", "2", "+", "4"}, "invalid arguments: invalid digit found in string"},
      {{"", "2", "3", "4"}, "invalid arguments: cannot parse integer from empty string"},
      {{" 7", "2", "3", "4"}, "invalid arguments: invalid digit found in string"},
      {{"1", "2", "3"}, "invalid arguments: expected the timecode, reply, command and "
                        "acknowledgement pipe descriptors, got 3 arguments"},
      {{}, "invalid arguments: expected the timecode, reply, command and acknowledgement pipe "
           "descriptors, got 0 arguments"},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.raw_args = c.args;
    ServerProcess server(options);
    auto status = server.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->is_signal(SIGABRT)) << status->to_string();
    EXPECT_EQ(server.stderr_text(), c.message + "\n");
  }
}

TEST(Startup, ValidatesArgumentsBeyondTheFifth) {
  ServerOptions options;
  // Fills the fifth position, which makes the extra arguments the sixth and seventh. "4294967295"
  // is the largest accepted value, so only "x" can cause the abort.
  options.card_index = 0;
  options.extra_args = {"4294967295", "x"};
  ServerProcess server(options);
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_signal(SIGABRT)) << status->to_string();
  EXPECT_EQ(server.stderr_text(), "invalid arguments: invalid digit found in string\n");
  // Nothing was written before the arguments were read.
  EXPECT_TRUE(server.sees_eof(server.reply_fd()));
}

// With 0, 1 and 2 closed, the system hands out those numbers first, so whatever the server opens
// early could land on a standard descriptor. The reply still has to arrive intact on its own pipe.
TEST(Startup, RunsWithStandardDescriptorsClosed) {
  ServerOptions options;
  options.closed_std_fds = {0, 1, 2};
  ServerProcess server(options);
  auto reply = server.read_bytes(server.reply_fd(), 4);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(*reply, kSuccess);
}

TEST(Startup, AStartUpReplyToAGoneClientEndsTheProcessWithAMessage) {
  ServerOptions options;
  // With no reader left, writing the reply fails with EPIPE, which is error 32 on Linux.
  options.close_reply_reader = true;
  ServerProcess server(options);
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  // SIGPIPE is ignored, so the write fails and the process aborts with a message.
  EXPECT_TRUE(status->is_signal(SIGABRT)) << status->to_string();
  EXPECT_EQ(server.stderr_text(), "failed to write the start-up reply: Broken pipe (os error 32)\n");
}

TEST(Startup, IgnoresTerminationSignals) {
  ServerOptions options;
  options.fill_reply_pipe = true;  // holds the server in its start-up reply
  ServerProcess server(options);
  // Main thread and signal thread: the handlers are installed.
  ASSERT_TRUE(server.wait_for_threads(2)) << server.stderr_text();
  // Each signal is sent twice, because a handler that fell back to the default action after its
  // first delivery would survive only the first round.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP}) server.send_signal(s);
  // The streamed text is evaluated only if the expectation fails, so wait() does not hold up a
  // passing run.
  EXPECT_TRUE(server.still_running_after(200ms)) << server.wait()->to_string();
  // The filler sits ahead of the reply in the pipe. Removing it unblocks the server's write and
  // makes the next four bytes the reply itself.
  ASSERT_TRUE(server.drain_reply_filler().ok());
  auto reply = server.read_bytes(server.reply_fd(), 4);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(*reply, kSuccess);
  expect_clean_exit(server);
  EXPECT_EQ(server.stderr_text(), "");
}

// An X display number that no server on this machine serves.
std::string unserved_display() {
  // Counts upwards from 97 and takes the first number with neither a socket nor a lock file, so
  // the usual result is ":97". Either file marks a number as taken, even if its server has died.
  for (int n = 97;; ++n) {
    const std::string num = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + num) &&
        !std::filesystem::exists("/tmp/.X" + num + "-lock")) {
      return ":" + num;
    }
  }
}

// Each case names a display that cannot be reached and removes the variable of the other display
// system, so the failure has one possible source. The server must still start, open a preview and
// exit normally, with a single warning naming the setting at fault.
TEST(Startup, ADisplayThatDoesNotAnswerGivesOneWarningAndOffscreenPreviews) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* what;
    Env env;
    // Text the warning must contain: the variable together with its value.
    std::string named;
  };
  const std::string x11 = unserved_display();
  const Case cases[] = {
      {"an X display nobody serves",
       {{"DISPLAY", x11}, {"WAYLAND_DISPLAY", std::nullopt}},
       "DISPLAY=" + x11},
      {"a Wayland display without a runtime directory",
       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-morvane"}, {"XDG_RUNTIME_DIR", std::nullopt}},
       "WAYLAND_DISPLAY=wayland-morvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.env = c.env;
    // A driver choice inherited from the machine running the test could bypass the display lookup,
    // so the variable is removed.
    options.env.emplace_back("SDL_VIDEODRIVER", std::nullopt);
    // The default filter lets only errors through, which would hide the warning this test counts.
    options.env.emplace_back("MORVANE_LOG", "warn");
    ServerProcess server(options);
    auto reply = server.read_bytes(server.reply_fd(), 4);
    ASSERT_TRUE(reply.ok()) << reply.error().to_string() << "\n" << server.stderr_text();
    EXPECT_EQ(*reply, kSuccess);
    // A preview opens (on the offscreen driver) and ends nothing.
    for (const ControlCommand& command : {ControlCommand{SetFormat{VideoFormat::Format1080p25}},
                                          ControlCommand{SetupChannel{0}}, ControlCommand{ShowPreview{0}}}) {
      // The commands go in the order the preview needs: video format, then channel, then preview.
      // Each reply is read before the next command is sent, so a refusal is tied to its command.
      ASSERT_TRUE(server.send(command).ok());
      auto answer = server.read_reply();
      // The first ok() says that a reply was read, the second that the server accepted the
      // command.
      ASSERT_TRUE(answer.ok() && answer.value().ok()) << server.stderr_text();
    }
    EXPECT_TRUE(server.still_running_after(300ms));
    expect_clean_exit(server);

    // Standard error is examined after the server has ended, so a late second warning is counted
    // too.
    std::vector<std::string> warnings;
    std::istringstream lines(server.stderr_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(" WARN ")) warnings.push_back(line);
    }
    // An assertion, because the next line reads the first element and needs it to exist.
    ASSERT_EQ(warnings.size(), 1u) << server.stderr_text();
    EXPECT_NE(warnings[0].find(c.named), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace morvane::test
