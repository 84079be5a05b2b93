// The server built over AJA's device library, on a machine without a card
// (the library finds no /dev/ajantv20): given a card index it takes the
// no-device path of card start-up; without one it runs as it does anywhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "e2e_support.hpp"

namespace morvane {
namespace {

// Tells whether the node that the library opens for card index 0 exists. The first test skips
// itself if so, because its exact stderr text holds only when opening fails.
bool card_present() { return std::filesystem::exists("/dev/ajantv20"); }

TEST(Ntv2ServerWithoutCard, CardIndexGivesNoSuchDeviceAndClosesEveryPipe) {
  if (card_present()) GTEST_SKIP() << "a card is installed here; this is the no-card path";
  struct Case {
    std::optional<std::string> log;
    std::string stderr_text;
  };
  // With the info filter the target column is as wide as the longest name in it, so the ERROR line
  // gains ten spaces that the lone line of the first case lacks.
  for (const Case& c :
       {Case{std::nullopt, " ERROR morvane_aja_server > Error starting renderer: NoSuchDevice\n"},
        Case{"info",
             " INFO  morvane_aja_server::renderer > Getting reference to device\n"
             " ERROR morvane_aja_server           > Error starting renderer: NoSuchDevice\n"}}) {
    SCOPED_TRACE(c.log.value_or("default log filter"));
    test::ServerOptions o;
    o.card_index = 0;
    if (c.log) o.env.emplace_back("MORVANE_LOG", *c.log);
    test::ServerProcess server(o);
    // Waiting for the exit first takes timing out of the pipe checks below: by then the process
    // has let go of its ends.
    const auto status = server.wait();
    ASSERT_TRUE(status.has_value());
    // A failed start-up is told on stderr alone; the exit status stays 0.
    EXPECT_TRUE(status->is_exit(0)) << status->to_string();
    EXPECT_EQ(server.stderr_text(), c.stderr_text);
    // Nothing on any pipe: the server closed its ends without a byte.
    EXPECT_TRUE(server.sees_eof(server.ack_fd()));
    EXPECT_TRUE(server.sees_eof(server.reply_fd()));
    EXPECT_TRUE(server.sees_eof(server.timecode_fd()));
    // One byte is enough, since a pipe without a reader refuses it instead of buffering it.
    const uint8_t byte = 0;
    const IoStatus write = server.write_command_pipe({&byte, 1});
    ASSERT_FALSE(write.ok()) << "the command pipe's reader must be gone";
    EXPECT_EQ(write.error().os_error(), EPIPE);
  }
}

TEST(Ntv2ServerWithoutCard, WithoutACardIndexItRunsAsUsual) {
  MORVANE_SKIP_WITHOUT_REALTIME();
  auto s = e2e::start_server(nullptr);
  auto report = s->read_timecode_report();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report.value(), (TimecodeReport{{}, 3})) << "empty, free run";

  // A failed read or an error reply becomes UINT32_MAX, which cannot pass for the zero counts
  // expected below.
  auto count = [&s](const ControlCommand& c) {
    EXPECT_TRUE(s->send(c).ok());
    auto r = s->read_count_reply();
    return r.ok() && r.value().ok() ? r.value().value() : UINT32_MAX;
  };
  EXPECT_EQ(count(GetChannelCount{}), 0u);
  EXPECT_EQ(count(GetOutputCount{}), 0u);
  EXPECT_TRUE(e2e::command(*s, SetFormat{VideoFormat::Format1080i50}).ok());
  EXPECT_TRUE(e2e::command(*s, SetupChannel{0}).ok()) << "an internal channel";
  // The channel exists by now, so the refusal concerns the output. It must leave the server
  // running, as the commands after it still succeed.
  const auto route = e2e::command(*s, RouteOutput{0, 0, std::nullopt});
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error(), Error::ConfigurationError) << "no card to route on";
  EXPECT_TRUE(e2e::command(*s, ShowPreview{0}).ok());
  ASSERT_TRUE(s->send(RenderCommandStreamMessage(SetChannelCommands{0, {Clear{Color{0, 0, 0, 255}}}})).ok());
  EXPECT_TRUE(s->read_ack().ok());
  report = s->read_timecode_report();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report.value(), (TimecodeReport{{}, 3}));

  // Exit gets its reply before the process ends, so the reply is read first and the status after
  // it.
  EXPECT_TRUE(e2e::command(*s, Exit{}).ok());
  const auto status = s->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string() << "\n" << s->stderr_text();
}

}  // namespace
}  // namespace morvane
