/*
 * Spawns a server process on six fresh pipes and lets a test write to it, read its answers, signal
 * it and collect its end. The constructor makes the pipes, hands one end of each to the child,
 * closes those ends here and keeps the others. Reads and writes by the test wait in poll against a
 * fixed deadline, while a second thread gathers standard error under a mutex. exit_status_ also
 * records that the process has been reaped: wait() and still_running_after() set it after a
 * successful waitpid, and from then on the pid is not signalled again.
 */
#include "test_client.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace morvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the reason from errno, so it must be called before anything else can change that value.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The test process itself must have 0 to 2 open, or a new pipe could take one
// of those numbers and be clobbered in the child; and a write to a server that
// has gone must return EPIPE instead of killing the test.
void prepare_test_process() {
  static std::once_flag once;
  // If the set-up throws, call_once does not count it as done, and the next ServerProcess tries
  // again.
  std::call_once(once, [] {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        // open returns the lowest free number. As the loop goes upwards, everything below fd is
        // already open, so the result must be fd itself: with 0 open and 1 closed, it is 1.
        if (::open("/dev/null", O_RDWR) != fd) fail("cannot open /dev/null");
      }
    }
    ::signal(SIGPIPE, SIG_IGN);
  });
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the client ends out of the server. If it inherited a writing end it also
  // reads from, it would never see end of file there.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  return {fds[0], fds[1]};
}

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Fractions are cut off, so
// 0.9 ms left becomes 0 and poll only checks once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false on timeout.
Result<bool, IoError> wait_ready(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each pass, so repeated signals cannot stretch the wait.
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::os(errno));
    }
    // A hang-up or error on the descriptor also counts as ready; the read or write that follows
    // then reports it. poll ignores a negative fd, so reading from a closed client end (-1) runs
    // into the timeout.
    return n > 0;
  }
}

// Needs a status from a waitpid that reports only ended processes, so whatever did not exit was
// killed by a signal. A server calling exit(3) gives {true, 3}; one killed by SIGKILL gives
// {false, 9}.
ExitStatus status_from(int raw) {
  if (WIFEXITED(raw)) return {true, WEXITSTATUS(raw)};
  return {false, WTERMSIG(raw)};
}

}  // namespace

std::string default_server_path() { return MORVANE_SERVER_PATH; }

std::string ExitStatus::to_string() const {
  if (exited) return fmt::format("exit {}", code);
  return fmt::format("signal {} ({})", code, strsignal(code));
}

// The deadline is fixed here, not per read: a message decoded through several read_exact calls has
// one timeout for all of them.
TimedReader::TimedReader(int fd, Timeout timeout) : fd_(fd), deadline_(Clock::now() + timeout) {}

IoStatus TimedReader::read_exact(std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Polling before each read keeps it from blocking, as the client's reading ends stay in
    // blocking mode. An empty span skips the loop and succeeds without touching the descriptor.
    auto ready = wait_ready(fd_, POLLIN, deadline_);
    if (!ready.ok()) return failure(ready.error());
    if (!*ready) return failure(IoError::os(ETIMEDOUT));
    const ssize_t n = ::read(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failure(IoError::os(errno));
    }
    if (n == 0) return failure(IoError::unexpected_eof());
    done += static_cast<size_t>(n);
  }
  return {};
}

// Drains the server's standard error on a thread of its own, so that the
// server never blocks on a full pipe while a test waits for something else.
struct ServerProcess::Capture {
  // The thread starts inside this initialiser and uses the other members at once, so `thread` must
  // stay the last member declared: members are initialised in order of declaration.
  explicit Capture(int fd) : fd(fd), thread([this] { run(); }) {}
  ~Capture() { join(); }

  void run() {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Locked only after read returns; holding the mutex during a blocking read would stall
      // stderr_text() for as long as the server is silent.
      std::lock_guard lock(mutex);
      if (n <= 0) {
        // Set on end of file and on a read error alike, so that wait_for_stderr() stops waiting
        // for text that cannot come.
        done = true;
        changed.notify_all();
        return;
      }
      text.append(buffer, static_cast<size_t>(n));
      changed.notify_all();
    }
  }

  // Returns only when the pipe reaches end of file, that is when every copy of its writing end is
  // closed. The descriptor is closed after the thread has ended, since run() reads it without the
  // lock. A second call does nothing, so both wait() and the destructor may call it.
  void join() {
    if (thread.joinable()) thread.join();
    if (fd != -1) {
      ::close(fd);
      fd = -1;
    }
  }

  int fd;
  // Guards text and done, which the reading thread changes while the test looks at them.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool done = false;
  std::thread thread;
};

namespace {

// Fills the pipe behind `write_fd` until a write would block; the number of
// bytes written.
size_t fill_pipe(int write_fd) {
  // O_NONBLOCK belongs to the open pipe, which the server shares: clear it
  // again before the server starts.
  ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
  static const std::vector<uint8_t> filler(4096, 0xAA);
  size_t written = 0;
  while (true) {
    const ssize_t n = ::write(write_fd, filler.data(), filler.size());
    // Ends on EAGAIN when the pipe is full, but also on any other error. If the reading end is
    // already closed, the first write fails and the result is 0. A pipe holding 65536 bytes takes
    // 16 writes of 4096.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::fcntl(write_fd, F_SETFL, 0);
  return written;
}

// The server's command line: its path, then the four pipe descriptors and the
// card index as the options give them, or the options' raw arguments.
std::vector<std::string> server_arguments(const ServerOptions& options,
                                          std::span<const int, 4> server_fds) {
  std::vector<std::string> args;
  args.push_back(options.server_path);
  if (options.raw_args) {
    args.insert(args.end(), options.raw_args->begin(), options.raw_args->end());
  } else {
    // With the prefix "+00", descriptor 7 is passed as "+007".
    for (int fd : server_fds) args.push_back(options.descriptor_prefix + std::to_string(fd));
    if (options.card_index) args.push_back(std::to_string(*options.card_index));
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  }
  return args;
}

// This process's environment without the variables that change the server's
// output, with the options' changes on top.
std::vector<std::string> server_environment(const ServerOptions& options) {
  // The removals come first and the options' changes after them, applied in order: an option that
  // sets TERM therefore survives, and the last of several entries for one name wins.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = {
      {"MORVANE_LOG", std::nullopt}, {"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}};
  env_changes.insert(env_changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : env_changes) {
    const std::string& name = change.first;
    const std::optional<std::string>& value = change.second;
    // The '=' right after the name is part of the match, so removing TERM leaves TERMINFO alone.
    // Erasing before adding keeps each changed name from appearing twice.
    std::erase_if(env, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Starts the server with `stdin_fd` as its standard input, standard output
// on /dev/null, `stderr_fd` as its standard error, exactly `server_fds`
// inherited besides, and the signals it handles at their defaults. The
// posix_spawn result.
int spawn_server(pid_t& pid, std::vector<std::string>& args, std::vector<std::string>& env,
                 int stdin_fd, int stderr_fd, std::span<const int, 4> server_fds,
                 const std::vector<int>& closed_std_fds) {
  // argv and envp only point into the strings of args and env, so these must not change until
  // posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they are added. The pipe descriptors are all
  // above 2, so filling 0 to 2 does not overwrite one that a later action needs.
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // dup2 onto itself clears close-on-exec: the server inherits exactly these.
  for (int fd : server_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  // Added last: closed any earlier, a standard descriptor would be opened again by the actions
  // above.
  for (int fd : closed_std_fds) posix_spawn_file_actions_addclose(&actions, fd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the server would inherit the
  // SIGPIPE setting of the test process.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The signal set and mask have no effect unless their flags are set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

ServerProcess::ServerProcess(const ServerOptions& options) {
  prepare_test_process();

  const Pipe in = make_pipe();
  const Pipe timecode = make_pipe();
  Pipe reply = make_pipe();
  const Pipe command = make_pipe();
  const Pipe ack = make_pipe();
  const Pipe err = make_pipe();

  // close_fd also sets reply.read to -1, which later becomes reply_fd_. This comes before the
  // filling, so with both options set nothing is written and reply_filler_ stays 0.
  if (options.close_reply_reader) close_fd(reply.read);
  if (options.fill_reply_pipe) reply_filler_ = fill_pipe(reply.write);

  const std::array<int, 4> server_fds = {timecode.write, reply.write, command.read, ack.write};
  std::vector<std::string> args = server_arguments(options, server_fds);
  std::vector<std::string> env = server_environment(options);
  const int rc =
      spawn_server(pid_, args, env, in.read, err.write, server_fds, options.closed_std_fds);

  // The server has its own copies by now. Any kept open here would hide its end: reads would never
  // see end of file, and the capture thread would never finish.
  for (int fd : {in.read, timecode.write, reply.write, command.read, ack.write, err.write}) {
    ::close(fd);
  }
  stdin_fd_ = in.write;
  timecode_fd_ = timecode.read;
  reply_fd_ = reply.read;
  command_fd_ = command.write;
  ack_fd_ = ack.read;
  // Created before the spawn result is checked, so that it owns err.read even when the constructor
  // throws. With no server and the writing end closed, its thread meets end of file at once.
  capture_ = std::make_unique<Capture>(err.read);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, where fail() looks for it.
    errno = rc;
    pid_ = -1;
    fail("cannot start " + options.server_path);
  }
  // Writes poll with a deadline instead of blocking on a server that does not read.
  for (int fd : {stdin_fd_, command_fd_}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
  // A process already reaped must not be signalled, as the system may have given its pid to
  // another.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  for (int* fd : {&stdin_fd_, &timecode_fd_, &reply_fd_, &command_fd_, &ack_fd_}) close_fd(*fd);
  // Comes after the kill, because destroying the capture joins its thread, which waits for the
  // server's end of the pipe to close.
  capture_.reset();
}

void ServerProcess::close_fd(int& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

IoStatus ServerProcess::write_fd(int fd, std::span<const uint8_t> bytes) {
  const auto deadline = Clock::now() + kDefaultTimeout;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return failure(IoError::os(errno));
    // Reached when the pipe is full. The deadline covers the whole buffer, so a server that reads
    // slowly does not get a new timeout for each part.
    auto ready = wait_ready(fd, POLLOUT, deadline);
    if (!ready.ok()) return failure(ready.error());
    if (!*ready) return failure(IoError::os(ETIMEDOUT));
  }
  return {};
}

IoStatus ServerProcess::send(const ControlCommand& command) {
  return write_stdin(encode_to_bytes(command));
}

IoStatus ServerProcess::send(const RenderCommandStreamMessage& message) {
  return write_command_pipe(encode_to_bytes(message));
}

IoStatus ServerProcess::write_stdin(std::span<const uint8_t> bytes) {
  return write_fd(stdin_fd_, bytes);
}

IoStatus ServerProcess::write_command_pipe(std::span<const uint8_t> bytes) {
  return write_fd(command_fd_, bytes);
}

DecodeResult<Result<void, Error>> ServerProcess::read_reply(Timeout timeout) {
  TimedReader source(reply_fd_, timeout);
  // The namespace is needed: inside the class, the plain name would find this member function
  // instead.
  return morvane::read_reply(source);
}

DecodeResult<Result<uint32_t, Error>> ServerProcess::read_count_reply(Timeout timeout) {
  TimedReader source(reply_fd_, timeout);
  return morvane::read_count_reply(source);
}

DecodeResult<std::monostate> ServerProcess::read_ack(Timeout timeout) {
  TimedReader source(ack_fd_, timeout);
  return morvane::read_ack(source);
}

DecodeResult<TimecodeReport> ServerProcess::read_timecode_report(Timeout timeout) {
  TimedReader source(timecode_fd_, timeout);
  return decode<TimecodeReport>(source);
}

Result<std::vector<uint8_t>, IoError> ServerProcess::read_bytes(int fd, size_t n, Timeout timeout) {
  std::vector<uint8_t> bytes(n);
  TimedReader source(fd, timeout);
  if (auto r = source.read_exact(bytes); !r.ok()) return failure(r.error());
  return bytes;
}

// On a timeout or error the bytes gathered so far are dropped, though they have left the pipe.
Result<std::vector<uint8_t>, IoError> ServerProcess::read_until_eof(int fd, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  while (true) {
    auto ready = wait_ready(fd, POLLIN, deadline);
    if (!ready.ok()) return failure(ready.error());
    if (!*ready) return failure(IoError::os(ETIMEDOUT));
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::os(errno));
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// False can mean early bytes, a timeout or a failed read; any bytes that came are consumed.
bool ServerProcess::sees_eof(int fd, Timeout timeout) {
  auto bytes = read_until_eof(fd, timeout);
  return bytes.ok() && bytes->empty();
}

void ServerProcess::close_stdin() { close_fd(stdin_fd_); }
void ServerProcess::close_timecode() { close_fd(timecode_fd_); }
void ServerProcess::close_reply() { close_fd(reply_fd_); }
void ServerProcess::close_command() { close_fd(command_fd_); }
void ServerProcess::close_ack() { close_fd(ack_fd_); }

void ServerProcess::send_signal(int signal) {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal);
}

std::optional<ExitStatus> ServerProcess::wait(Timeout timeout) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      exit_status_ = status_from(raw);
      // Lets the capture thread read what is left in the pipe, which makes stderr_text() complete.
      capture_->join();
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      // The status is stored although this call returns nullopt; a later wait() returns it,
      // normally as signal 9.
      exit_status_ = status_from(raw);
      capture_->join();
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Unlike wait(), it leaves the server running at the end of the time. An exit seen here is reaped
// and stored, so wait() can still return it.
bool ServerProcess::still_running_after(Timeout duration) {
  if (exit_status_) return false;
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      exit_status_ = status_from(raw);
      capture_->join();
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

size_t ServerProcess::thread_count() const {
  if (exit_status_ || pid_ <= 0) return 0;
  size_t n = 0;
  if (DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid_).c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      // The task directory has one numbered entry per thread; this skips "." and "..". If it
      // cannot be opened, the count stays 0.
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

bool ServerProcess::wait_for_threads(size_t n, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (thread_count() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

IoStatus ServerProcess::drain_reply_filler(Timeout timeout) {
  // Reads exactly the filler's length, so a reply the server writes behind it stays in the pipe
  // for read_reply().
  auto bytes = read_bytes(reply_fd_, reply_filler_, timeout);
  if (!bytes.ok()) return failure(bytes.error());
  return {};
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->text;
}

bool ServerProcess::wait_for_stderr(std::string_view needle, Timeout timeout) {
  std::unique_lock lock(capture_->mutex);
  // The condition also holds once the stream has ended, so the text is searched again, still under
  // the lock, to tell a match from an end without one. Text captured before the call counts too.
  return capture_->changed.wait_for(lock, timeout, [&] {
    return capture_->text.find(needle) != std::string::npos || capture_->done;
  }) && capture_->text.find(needle) != std::string::npos;
}

}  // namespace morvane::test
