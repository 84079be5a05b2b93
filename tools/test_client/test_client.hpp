// Drives a real server process for end-to-end tests: spawns it with four fresh
// pipes and a pipe to its standard input, speaks the protocol on them, captures
// standard error and waits for the exit status. Every read has a timeout so a
// test never hangs; on timeout the read fails with ETIMEDOUT ("Connection timed
// out"). Not thread-safe: one test thread drives one ServerProcess. Set-up
// failures (pipes, spawn) throw std::runtime_error, which GoogleTest reports.
//
// Tests that use it must carry the CTest label e2e and RESOURCE_LOCK
// ${MORVANE_SERVER_LOCK} (see tests/CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/protocol/io.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/replies.hpp"
#include "morvane/protocol/wire.hpp"

namespace morvane::test {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kDefaultTimeout = 10s;

// The server built alongside the tests.
std::string default_server_path();

struct ServerOptions {
  std::string server_path = default_server_path();
  std::optional<uint32_t> card_index;     // the fifth argument
  std::string descriptor_prefix;          // written before each pipe number ("+00")
  std::vector<std::string> extra_args;    // after the card index (or the four pipes)
  // Replaces the whole command line after the program path (no pipe numbers
  // are added); for argument tests. The pipes are still made and inherited.
  std::optional<std::vector<std::string>> raw_args;
  // Environment changes on top of this process's environment: a value sets
  // the variable, nullopt removes it. MORVANE_LOG, TERM and NO_COLOR are
  // removed unless given here, so a test sees the default log output.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Start the server with these standard descriptors closed (0, 1 or 2). With
  // 2 closed nothing is captured from standard error.
  std::vector<int> closed_std_fds;
  // Fill the reply pipe before the server starts, so that its start-up reply
  // blocks until the test has drained the filler (drain_reply_filler()): a way
  // to hold a server in start-up after its signal thread runs.
  bool fill_reply_pipe = false;
  // Close the client's reading end of the reply pipe before the server starts:
  // the server's first reply write then meets a broken pipe.
  bool close_reply_reader = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else by signal
  int code = 0;         // exit code, or the signal number
  bool is_exit(int c) const { return exited && code == c; }
  bool is_signal(int s) const { return !exited && code == s; }
  std::string to_string() const;  // "exit 0", "signal 6 (Aborted)"
};

// Reads with a deadline from a descriptor this object does not own.
class TimedReader final : public ByteSource {
 public:
  TimedReader(int fd, Timeout timeout);
  IoStatus read_exact(std::span<uint8_t> bytes) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

class ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options = {});
  ~ServerProcess();  // kills the server if it still runs and reaps it
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Number of threads of the running server (from /proc); 0 once it ended.
  size_t thread_count() const;
  // Waits until the server has at least n threads.
  bool wait_for_threads(size_t n, Timeout timeout = kDefaultTimeout);
  // Reads the bytes that fill_reply_pipe put in the reply pipe.
  IoStatus drain_reply_filler(Timeout timeout = kDefaultTimeout);

  // Client ends; -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  int timecode_fd() const { return timecode_fd_; }
  int reply_fd() const { return reply_fd_; }
  int command_fd() const { return command_fd_; }
  int ack_fd() const { return ack_fd_; }

  // Writing: each message is encoded whole and written in one go. A write to
  // a server that has gone fails with EPIPE (this process ignores SIGPIPE).
  IoStatus send(const ControlCommand& command);
  IoStatus send(const RenderCommandStreamMessage& message);
  IoStatus write_stdin(std::span<const uint8_t> bytes);
  IoStatus write_command_pipe(std::span<const uint8_t> bytes);

  // Reading replies, acknowledgements and reports.
  DecodeResult<Result<void, Error>> read_reply(Timeout timeout = kDefaultTimeout);
  DecodeResult<Result<uint32_t, Error>> read_count_reply(Timeout timeout = kDefaultTimeout);
  DecodeResult<std::monostate> read_ack(Timeout timeout = kDefaultTimeout);
  DecodeResult<TimecodeReport> read_timecode_report(Timeout timeout = kDefaultTimeout);
  // Exactly n raw bytes from a client end.
  Result<std::vector<uint8_t>, IoError> read_bytes(int fd, size_t n,
                                                   Timeout timeout = kDefaultTimeout);
  // Whatever arrives until the writer closes its end (or the timeout).
  Result<std::vector<uint8_t>, IoError> read_until_eof(int fd, Timeout timeout = kDefaultTimeout);
  // True if the server closed its end of the pipe (the read sees end of file)
  // within the timeout, with no bytes before it.
  bool sees_eof(int fd, Timeout timeout = kDefaultTimeout);

  // Closing client ends: the server sees end of input (stdin, command pipe) or
  // a broken pipe (the other three).
  void close_stdin();
  void close_timecode();
  void close_reply();
  void close_command();
  void close_ack();

  void send_signal(int signal);
  // Waits for the server to end; kills it with SIGKILL after the timeout and
  // returns nullopt.
  std::optional<ExitStatus> wait(Timeout timeout = kDefaultTimeout);
  // True if the server is still running after `duration` (no exit meanwhile).
  bool still_running_after(Timeout duration);

  // Everything captured from standard error so far (complete once wait() has
  // returned).
  std::string stderr_text() const;
  // Waits until standard error contains `needle`.
  bool wait_for_stderr(std::string_view needle, Timeout timeout = kDefaultTimeout);

 private:
  struct Capture;
  IoStatus write_fd(int fd, std::span<const uint8_t> bytes);
  static void close_fd(int& fd);

  pid_t pid_ = -1;
  size_t reply_filler_ = 0;
  std::optional<ExitStatus> exit_status_;
  int stdin_fd_ = -1;
  int timecode_fd_ = -1;
  int reply_fd_ = -1;
  int command_fd_ = -1;
  int ack_fd_ = -1;
  std::unique_ptr<Capture> capture_;
};

// The bytes the server's pipes carry for a value, for byte-exact checks.
template <class T>
std::vector<uint8_t> bytes_of(const T& value) {
  return encode_to_bytes(value);
}

}  // namespace morvane::test
