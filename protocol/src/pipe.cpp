/*
 * Moves bytes through pipe file descriptors and manages who closes them. PipeEnd holds a
 * descriptor with an ownership flag, and only an owning end closes it. The reader and writer loop
 * until the whole span is transferred, because one system call may move only part of it.
 * BufferedReader does the same from a bare descriptor, but fetches blocks and serves small reads
 * from memory.
 */
#include "morvane/protocol/pipe.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace morvane {

namespace {

// The library sits below the server's logger, so it ends the process itself,
// the same way the server's fatal() does: one write, then SIGABRT.
[[noreturn]] void die(const std::string& message) {
  // The newline is joined on first so that message and line end go out in one write.
  std::string line = message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak when fd_ is overwritten.
    close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.owned_ = false;
  }
  return *this;
}

PipeEnd::~PipeEnd() { close(); }

// The caller becomes responsible for closing the returned descriptor; the destructor will leave it
// alone.
int PipeEnd::release() {
  owned_ = false;
  return fd_;
}

void PipeEnd::close() {
  if (!owned_) return;  // moved from, released or closed
  owned_ = false;
  while (::close(fd_) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    die("failed to close file descriptor: " + IoError::os(e).to_string());
  }
}

IoStatus PipeReader::read_exact(std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was moved, so the same read is tried again.
      if (errno == EINTR) continue;
      return failure(IoError::os(errno));
    }
    // End of input before the span is full is an error, even if some bytes have already been
    // stored.
    if (n == 0) return failure(IoError::unexpected_eof());
    done += static_cast<size_t>(n);
  }
  return {};
}

IoStatus PipeWriter::write_all(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::os(errno));
    }
    if (n == 0) return failure(IoError::write_zero());
    done += static_cast<size_t>(n);
  }
  return {};
}

BufferedReader::BufferedReader(int fd, size_t capacity) : fd_(fd), buffer_(capacity) {}

IoStatus BufferedReader::read_exact(std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Refills only once the buffer is used up. Bytes read beyond this request stay for the next
    // call, so reading the descriptor directly in between would miss them.
    if (begin_ == end_) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(IoError::os(errno));
      }
      if (n == 0) return failure(IoError::unexpected_eof());
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    // With 10 bytes buffered and 16 wanted, this takes 10, and the next round refills and takes 6.
    size_t take = std::min(end_ - begin_, bytes.size() - done);
    std::memcpy(bytes.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return {};
}

}  // namespace morvane
