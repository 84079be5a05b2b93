// Byte sinks and sources, and the input/output error they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "morvane/protocol/result.hpp"

namespace morvane {

class IoError {
 public:
  enum class Kind {
    Os,             // a failed system call; os_error() holds errno
    UnexpectedEof,  // the source ended inside a value
    WriteZero,      // the sink accepted no bytes
  };

  static IoError os(int errnum) { return IoError(Kind::Os, errnum); }
  static IoError unexpected_eof() { return IoError(Kind::UnexpectedEof, 0); }
  static IoError write_zero() { return IoError(Kind::WriteZero, 0); }

  Kind kind() const { return kind_; }
  int os_error() const { return errno_; }  // 0 unless kind() is Os

  // "failed to fill whole buffer", "failed to write whole buffer", or the
  // system's description followed by " (os error N)".
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int errnum) : kind_(kind), errno_(errnum) {}
  Kind kind_;
  int errno_;
};

using IoStatus = Result<void, IoError>;

// The system's description of an errno value ("Broken pipe"); thread-safe.
std::string os_error_description(int errnum);

// Where encoded bytes go. One call per integer or string body, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or fails.
  virtual IoStatus write_all(std::span<const uint8_t> bytes) = 0;
};

// Where decoded bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `bytes` completely or fails; end of input inside is UnexpectedEof.
  virtual IoStatus read_exact(std::span<uint8_t> bytes) = 0;
};

// Appends to a vector; never fails. Also a convenient buffer for a whole message.
class VectorSink final : public ByteSink {
 public:
  IoStatus write_all(std::span<const uint8_t> bytes) override;
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t write_calls() const { return write_calls_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t write_calls_ = 0;
};

// Reads from memory it does not own; running out is UnexpectedEof.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  IoStatus read_exact(std::span<uint8_t> out) override;
  size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace morvane
