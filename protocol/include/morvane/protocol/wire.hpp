// The wire encoding: positional, little-endian, no framing. encode() writes
// each integer to the sink as soon as it is encoded (a string's bytes in one
// write), so one message may take many writes; decode() reads exactly the bytes
// the value needs, field by field, and never beyond its end.
//
// Supported T: uint8_t, uint16_t, uint32_t, uint64_t, int64_t, std::string,
// Color, FontStyle, FontFamily, FontAlignment, RenderText, RenderCommand and
// each of its variants, std::vector<RenderCommand>, RP188, std::optional<RP188>,
// Error, VideoFormat, RenderCommandStreamMessage, SetChannelCommands,
// ControlCommand, RouteOutput, AddBitmap, TimecodeReport. Other types do not link.
//
// Storage: a list reserves room for at most 16,384 elements (1,048,576 for
// byte lists) and grows as elements arrive; a string is read in pieces of at
// most 1,048,576 bytes. A string or list whose declared size would need more
// than kMaxDecodedBytes of storage fails with TooLarge before any of its
// elements is read, as does one whose storage cannot be allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/protocol/io.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/types.hpp"

namespace morvane {

inline constexpr size_t kMaxReservedCommands = 16384;
inline constexpr size_t kMaxReservedBytes = 1048576;
// Largest storage one decoded string or list may declare: 1 GiB.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 30;

class DecodeError {
 public:
  enum class Kind {
    Io,                   // io() holds the source's error
    InvalidVariantIndex,  // index() not below the union's variant count
    InvalidOptionTag,     // tag() neither 0 nor 1
    InvalidUtf8,          // valid_up_to(), error_len()
    TooLarge,             // declared_length() needs more than kMaxDecodedBytes
  };

  static DecodeError io(IoError e);
  static DecodeError invalid_variant_index(uint32_t index, std::string_view expected);
  static DecodeError invalid_option_tag(uint8_t tag);
  static DecodeError invalid_utf8(size_t valid_up_to, std::optional<size_t> error_len);
  static DecodeError too_large(uint64_t declared_length);

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }  // Kind::Io only
  uint32_t index() const { return static_cast<uint32_t>(number_); }
  std::string_view expected() const { return expected_; }
  uint8_t tag() const { return static_cast<uint8_t>(number_); }
  size_t valid_up_to() const { return static_cast<size_t>(number_); }
  std::optional<size_t> error_len() const { return error_len_; }
  uint64_t declared_length() const { return number_; }

  // Io: the IoError's text ("failed to fill whole buffer").
  // InvalidVariantIndex: "invalid value: integer `7`, expected variant index 0 <= i < 7".
  // InvalidOptionTag: "invalid option tag: 2".
  // InvalidUtf8: "invalid utf-8 sequence of 1 bytes from index 3", or
  //   "incomplete utf-8 byte sequence from index 3" when the text ends inside one.
  // TooLarge: "declared length 4611686018427387904 needs more storage than the
  //   decoder allows (1073741824 bytes)".
  std::string to_string() const;

 private:
  DecodeError() = default;
  Kind kind_ = Kind::Io;
  IoError io_ = IoError::unexpected_eof();
  uint64_t number_ = 0;
  std::string_view expected_;
  std::optional<size_t> error_len_;
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

template <class T>
IoStatus encode(ByteSink& sink, const T& value);

template <class T>
DecodeResult<T> decode(ByteSource& source);

// Whole-message helpers for tests and clients.
template <class T>
std::vector<uint8_t> encode_to_bytes(const T& value) {
  VectorSink sink;
  (void)encode(sink, value);  // a VectorSink never fails
  return std::move(sink.bytes());
}

template <class T>
DecodeResult<T> decode_from_bytes(std::span<const uint8_t> bytes) {
  SpanSource source(bytes);
  return decode<T>(source);
}

// UTF-8 validation as the decoder does it: nullopt when valid, else the error.
std::optional<DecodeError> check_utf8(std::string_view bytes);

}  // namespace morvane
