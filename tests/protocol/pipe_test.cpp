// Pipe ends against real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "morvane/protocol/pipe.hpp"
#include "morvane/protocol/wire.hpp"

namespace morvane {
namespace {

// Bare descriptor numbers that own nothing. Each test hands them to a pipe end, which closes them,
// or closes them itself.
struct Fds {
  int read;
  int write;
};

// O_CLOEXEC keeps the ends out of programs started meanwhile; a stray copy of the write end would
// hold back end of input.
Fds make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(PipeEnds, MessagesCrossARealPipe) {
  auto [r, w] = make_pipe();
  PipeReader reader(r);
  {
    PipeWriter writer(w);
    // Both messages, 13 and 4 bytes, fit into the pipe's own buffer, so one thread can write them
    // before it starts to read.
    const ControlCommand route{RouteOutput{1, 2, 3}};
    ASSERT_TRUE(encode(writer, route).ok());
    ASSERT_TRUE(encode(writer, ControlCommand{Exit{}}).ok());
  }  // the writer closes its end
  auto first = decode<ControlCommand>(reader);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(*first == (ControlCommand{RouteOutput{1, 2, 3}}));
  ASSERT_TRUE(decode<ControlCommand>(reader).ok());
  // Then end of input: the writer has gone.
  auto end = decode<ControlCommand>(reader);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().to_string(), "failed to fill whole buffer");
}

TEST(PipeEnds, EndOfInputInTheMiddleOfAValue) {
  auto [r, w] = make_pipe();
  PipeReader reader(r);
  const uint8_t three[] = {1, 2, 3};
  // A raw write, because the encoder sends only whole values and this one has to stop a byte
  // short.
  ASSERT_EQ(::write(w, three, 3), 3);
  ::close(w);
  auto value = decode<uint32_t>(reader);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().io_error(), IoError::unexpected_eof());
}

TEST(PipeEnds, WritingToAGoneReaderIsABrokenPipeError) {
  ::signal(SIGPIPE, SIG_IGN);  // as the server does at start-up
  auto [r, w] = make_pipe();
  ::close(r);
  PipeWriter writer(w);
  auto status = encode(writer, uint32_t{0});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().os_error(), EPIPE);
  EXPECT_EQ(status.error().to_string(), "Broken pipe (os error 32)");
}

// Shared by the signal handler and the writer thread, hence atomic.
std::atomic<int> g_alarms{0};
void on_alarm(int) { g_alarms.fetch_add(1); }

TEST(PipeEnds, InterruptedReadsAreRetried) {
  // A handler without SA_RESTART makes the blocked read fail with EINTR.
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
  auto [r, w] = make_pipe();
  PipeReader reader(r);
  // Holds the four bytes back until two alarms have come, so that the read below is still waiting
  // when they arrive.
  std::thread writer([w = w] {
    while (g_alarms.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint8_t bytes[] = {7, 0, 0, 0};
    (void)!::write(w, bytes, 4);
    ::close(w);
  });
  itimerval timer = {{0, 5000}, {0, 5000}};  // every 5 ms
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  auto value = decode<uint32_t>(reader);
  // The timer must stop before the old action returns, because a late SIGALRM with the default
  // action would end the process.
  itimerval stop = {};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  // The join comes before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_TRUE(value.ok()) << value.error().to_string();
  EXPECT_EQ(*value, 7u);
}

TEST(PipeEnds, BufferedReaderServesSmallReadsFromOneBuffer) {
  auto [r, w] = make_pipe();
  PipeReader read_end(r);
  // 50 * 50 pixels of 4 bytes. The changing pattern would show bytes lost or repeated where the
  // 64-byte buffer is refilled.
  std::vector<uint8_t> bitmap(10000);
  for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(i * 7);
  const ControlCommand add{AddBitmap{3, 50, 50, bitmap}};
  std::thread writer([w = w, &add] {
    PipeWriter writer(w);
    auto bytes = encode_to_bytes(add);
    (void)writer.write_all(bytes);
  });
  // Gets only the number of the descriptor; read_end is the one that closes it.
  BufferedReader reader(r, 64);
  auto decoded = decode<ControlCommand>(reader);
  writer.join();
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_TRUE(*decoded == add);
  auto end = decode<ControlCommand>(reader);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().to_string(), "failed to fill whole buffer");
}

TEST(PipeEnds, DroppingAnEndClosesItsDescriptor) {
  auto [r, w] = make_pipe();
  { PipeReader reader(r); }
  // F_GETFD fails on a number that is not open, which makes it a test for closed.
  EXPECT_EQ(::fcntl(r, F_GETFD), -1);
  PipeWriter moved_from(w);
  // The move has to take the descriptor away from the old object. If both closed it, the second
  // close would fail and end the process, as the test below shows.
  PipeWriter owner(std::move(moved_from));
  EXPECT_NE(::fcntl(w, F_GETFD), -1);
  owner.close();
  EXPECT_EQ(::fcntl(w, F_GETFD), -1);
}

TEST(PipeEndsDeathTest, ClosingABadDescriptorEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of only forking, so threads in
  // the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The number is not open, so the close in the destructor fails. The pattern is anchored at both
  // ends: nothing else may appear on stderr.
  EXPECT_DEATH({ PipeWriter writer(987654); },
               "^failed to close file descriptor: Bad file descriptor \\(os error 9\\)\n$");
  EXPECT_DEATH({ PipeReader reader(-1); },
               "failed to close file descriptor: Bad file descriptor \\(os error 9\\)");
}

}  // namespace
}  // namespace morvane
