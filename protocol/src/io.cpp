/*
 * Turns I/O errors into text and provides the in-memory ends of the byte streams: a sink that
 * appends to a vector and a source that reads a span from front to back.
 */
#include "morvane/protocol/io.hpp"

#include <cstring>

#include <fmt/format.h>

namespace morvane {

std::string os_error_description(int errnum) {
  // strerrordesc_np is thread-safe, unlike strerror.
  if (const char* text = strerrordesc_np(errnum)) return text;
  return fmt::format("Unknown error {}", errnum);
}

std::string IoError::to_string() const {
  switch (kind_) {
    case Kind::UnexpectedEof:
      return "failed to fill whole buffer";
    case Kind::WriteZero:
      return "failed to write whole buffer";
    case Kind::Os:
      break;
  }
  // Only Kind::Os gets here, the one kind whose text uses errno_.
  return fmt::format("{} (os error {})", os_error_description(errno_), errno_);
}

IoStatus VectorSink::write_all(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  ++write_calls_;
  return {};
}

IoStatus SpanSource::read_exact(std::span<uint8_t> out) {
  if (out.size() > remaining()) {
    // A short read uses up the rest, so a later non-empty read fails too instead of resuming
    // mid-value.
    pos_ = bytes_.size();
    return failure(IoError::unexpected_eof());
  }
  // memcpy must not be given a null pointer, even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

}  // namespace morvane
