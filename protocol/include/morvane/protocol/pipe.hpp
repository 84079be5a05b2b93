// Pipe ends: each owns one descriptor, does no buffering and closes the
// descriptor when destroyed. A close that fails other than by interruption
// ends the process: "failed to close file descriptor: <description> (os error N)"
// on standard error, then SIGABRT. One owner thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/protocol/io.hpp"

namespace morvane {

// Shared close-on-destroy behaviour of both ends.
class PipeEnd {
 public:
  // Takes ownership of any number, even one that is not an open descriptor:
  // its close then fails and ends the process.
  explicit PipeEnd(int fd) : fd_(fd), owned_(true) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
    other.owned_ = false;
  }
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  int fd() const { return fd_; }
  // Gives up ownership without closing; the end is empty afterwards.
  int release();
  // Closes now rather than on destruction (same failure rule).
  void close();

 private:
  int fd_;
  bool owned_;
};

// Reading end (command_pipe). Interrupted reads are retried; a read of 0 bytes
// means the writer has gone and fails with "failed to fill whole buffer".
class PipeReader final : public PipeEnd, public ByteSource {
 public:
  explicit PipeReader(int fd) : PipeEnd(fd) {}
  IoStatus read_exact(std::span<uint8_t> bytes) override;
};

// Writing end (reply, ack and timecode pipes). Interrupted writes are retried;
// a write of 0 bytes fails with "failed to write whole buffer"; a pipe whose
// reader has gone gives EPIPE (the process ignores SIGPIPE).
class PipeWriter final : public PipeEnd, public ByteSink {
 public:
  explicit PipeWriter(int fd) : PipeEnd(fd) {}
  IoStatus write_all(std::span<const uint8_t> bytes) override;
};

// Buffered reader over a descriptor it does not own (standard input). Not
// thread-safe; the control thread is its only user.
class BufferedReader final : public ByteSource {
 public:
  explicit BufferedReader(int fd, size_t capacity = 8192);
  IoStatus read_exact(std::span<uint8_t> bytes) override;

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace morvane
