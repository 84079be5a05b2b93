// Card start-up of the real server on simulated cards: what a failed start
// looks like to the client, and the claim a successful start holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "morvane/sim/inspect.hpp"
#include "morvane/wrapper/ntv2_adapter.h"
#include "test_client.hpp"

namespace morvane::test {
namespace {

// Runs the real server as a child process against a simulated card and judges it from outside. The
// fixture names the card in the server's environment, and the tests read exit status, standard
// error, the pipes and the card's own state, which can be inspected from this process too. Failed
// starts are waited for first, so that the error text and the closed pipes are final when checked.
// The successful start is instead held at its first reply, inspected while it has the claim, then
// let go and told to exit.
class CardStartupE2e : public ::testing::Test {
 protected:
  void TearDown() override { sim::remove_card(name_); }
  ServerOptions options(uint32_t card_index, std::string_view model = {}, bool info = false) {
    ServerOptions o;
    o.card_index = card_index;
    o.env.push_back({"MORVANE_SIMCARD", sim::simcard_env(name_, model)});
    // Without this the failing server is expected to print its error line alone; with it the step
    // records appear as well.
    if (info) o.env.push_back({"MORVANE_LOG", "info"});
    return o;
  }
  // The server closed all four of its ends without writing a byte.
  static void expect_pipes_closed_empty(ServerProcess& server) {
    // End of file straight away means both that the server's end is closed and that nothing was
    // written before.
    EXPECT_TRUE(server.sees_eof(server.ack_fd()));
    EXPECT_TRUE(server.sees_eof(server.reply_fd()));
    EXPECT_TRUE(server.sees_eof(server.timecode_fd()));
    const uint8_t byte = 0;
    // This pipe runs the other way, so its closing shows as a failed write instead of an end of
    // file.
    const IoStatus write = server.write_command_pipe({&byte, 1});
    EXPECT_FALSE(write.ok()) << "the command pipe's reader must be gone";
  }

  std::string name_ = sim::unique_shm_name("startup-e2e");
};

TEST_F(CardStartupE2e, NoSuchCardGivesOneErrorLineAndClosesEveryPipe) {
  ServerProcess server(options(5));
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  // A failed card start still exits with 0; the client learns of it from the error line and the
  // closed pipes.
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_EQ(server.stderr_text(), " ERROR morvane_aja_server > Error starting renderer: NoSuchDevice\n");
  expect_pipes_closed_empty(server);
}

TEST_F(CardStartupE2e, NoSuchCardWithInfoRecords) {
  ServerProcess server(options(5, {}, true));
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  // The target column is as wide as the longest target so far: after the 28-character renderer
  // target, the 18-character server target gets 10 spaces of padding. The test above has no
  // earlier record and so no padding.
  EXPECT_EQ(server.stderr_text(),
            " INFO  morvane_aja_server::renderer > Getting reference to device\n"
            " ERROR morvane_aja_server           > Error starting renderer: NoSuchDevice\n");
  expect_pipes_closed_empty(server);
}

TEST_F(CardStartupE2e, RefusedReferenceReleasesTheCard) {
  // Setting the reference comes after the claim, so this failure path has something to give back.
  ServerProcess server(options(0, "fail=SetReference"));
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_EQ(server.stderr_text(), " ERROR morvane_aja_server > Error starting renderer: ConfigurationError\n");
  expect_pipes_closed_empty(server);
  auto view = sim::CardView::open(name_);
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->claim().held) << "the card is free for the next start";
}

TEST_F(CardStartupE2e, CardClaimedByAnotherProcessIsBusy) {
  // The server gets the card's name through its options; this process needs it in its own
  // environment to find the same card.
  setenv("MORVANE_SIMCARD", sim::simcard_env(name_).c_str(), 1);
  CNTV2Card* mine = CNTV2DeviceScanner_GetDeviceAtIndex(0);
  ASSERT_NE(mine, nullptr);
  ASSERT_TRUE(CNTV2Card_AcquireStreamForApplication(mine, 0x54455354, getpid()));
  ServerProcess server(options(0));
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string();
  EXPECT_EQ(server.stderr_text(), " ERROR morvane_aja_server > Error starting renderer: DeviceBusy\n");
  expect_pipes_closed_empty(server);
  // Comparing the pid shows that the refused server neither took over nor cleared the claim.
  EXPECT_EQ(sim::CardView::open(name_)->claim().pid, getpid()) << "our claim is untouched";
  delete_CNTV2Card(mine);
  unsetenv("MORVANE_SIMCARD");
}

TEST_F(CardStartupE2e, DefaultCardIsOpenedClaimedAndGenlocked) {
  ServerOptions o = options(0, {}, true);
  o.fill_reply_pipe = true;  // holds the server at its start-up reply, after card start-up
  ServerProcess server(o);
  // This is the last of the start-up records, so the claim and the reference steps have been
  // reached by then.
  ASSERT_TRUE(server.wait_for_stderr("Setting LTC input enable")) << server.stderr_text();

  std::unique_ptr<sim::CardView> view;
  // Polls for up to about 2 seconds (200 rounds of 10 ms). The view is opened once and kept, while
  // the claim is read anew in each round.
  for (int i = 0; i < 200 && !(view && view->claim().held); ++i) {
    if (!view) view = sim::CardView::open(name_);
    usleep(10000);
  }
  ASSERT_NE(view, nullptr);
  const sim::Claim claim = view->claim();
  EXPECT_TRUE(claim.held);
  EXPECT_EQ(claim.pid, server.pid());
  EXPECT_EQ(view->reference(), NTV2_REFERENCE_EXTERNAL);
  EXPECT_TRUE(view->ltc_input_enabled());

  // Meanwhile no other process can claim the card.
  setenv("MORVANE_SIMCARD", sim::simcard_env(name_).c_str(), 1);
  CNTV2Card* other = CNTV2DeviceScanner_GetDeviceAtIndex(0);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(CNTV2Card_AcquireStreamForApplication(other, 0x54455354, getpid()));
  delete_CNTV2Card(other);
  unsetenv("MORVANE_SIMCARD");

  // The server is stuck writing its reply behind the filler; emptying the pipe lets it go on, and
  // the next bytes read are its own.
  ASSERT_TRUE(server.drain_reply_filler().ok());
  auto reply = server.read_bytes(server.reply_fd(), 4);
  ASSERT_TRUE(reply.ok()) << server.stderr_text();
  EXPECT_EQ(*reply, (std::vector<uint8_t>{0, 0, 0, 0}));
  (void)server.send(ControlCommand{Exit{}});
  auto status = server.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->is_exit(0)) << status->to_string() << "\n" << server.stderr_text();
  const std::string err = server.stderr_text();
  // Checks that each record is there, not their order; the newline at the end rules out a longer
  // message that merely starts the same.
  for (const char* record : {"Getting reference to device", "Checking if device is ready", "Acquiring lock on device",
                             "Subscribing to output vertical events", "Setting reference to external",
                             "Checking if device can do LTC in on ref port", "Setting LTC input enable"}) {
    EXPECT_NE(err.find(std::string(" INFO  morvane_aja_server::renderer > ") + record + "\n"), std::string::npos)
        << record << "\n" << err;
  }
  const sim::Claim after = view->claim();
  // Either outcome counts as free: the claim was released, or it is still recorded but its holder
  // is dead.
  EXPECT_FALSE(after.held && after.holder_alive) << "the card is free once the server has ended";
}

}  // namespace
}  // namespace morvane::test
