#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "log/fatal.hpp"
#include "main/startup.hpp"
#include "morvane/protocol/io.hpp"

namespace morvane {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// Write end of the self-pipe; set before the first handler is installed.
volatile sig_atomic_t g_signal_write_fd = -1;

void on_signal(int) {
  const int saved = errno;
  const char byte = 0;
  // Non-blocking: a full pipe drops the byte, which loses nothing since every
  // byte means the same.
  (void)!::write(g_signal_write_fd, &byte, 1);
  errno = saved;
}

// The server's reaction to a termination signal: none. The signal is caught
// so that it does not end the process.
void on_termination_signal() {}

[[noreturn]] void signal_thread(int read_fd) {
  while (true) {
    char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) {
      on_termination_signal();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const std::string cause =
        n == 0 ? IoError::unexpected_eof().to_string() : IoError::os(errno).to_string();
    fatal("Critical system error while waiting for Ctrl-C: " + cause);
  }
}

}  // namespace

void start_signal_thread() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    fatal("Error setting Ctrl-C handler: " + IoError::os(errno).to_string());
  }
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    fatal("Error setting Ctrl-C handler: " + IoError::os(e).to_string());
  }
  g_signal_write_fd = fds[1];

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  std::array<struct sigaction, kSignals.size()> previous = {};
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
      const int e = errno;
      for (size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &previous[k], nullptr);
      g_signal_write_fd = -1;
      ::close(fds[0]);
      ::close(fds[1]);
      fatal("Error setting Ctrl-C handler: " + IoError::os(e).to_string());
    }
  }

  try {
    std::thread(signal_thread, fds[0]).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to start the signal thread: ") + e.what());
  }
}

}  // namespace morvane
