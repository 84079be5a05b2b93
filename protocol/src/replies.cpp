/*
 * Writes and reads the short answers to requests, using the wire encoding. A reply starts with a
 * 32-bit index: 0 for success, followed by a count in count replies, or 1 followed by the error.
 * The reader must match the kind of reply sent, because nothing in the bytes names it: read_reply
 * on a count reply would leave the count's four bytes in the stream.
 */
#include "morvane/protocol/replies.hpp"

namespace morvane {

namespace {

constexpr std::string_view kExpectResult = "variant index 0 <= i < 2";
constexpr std::string_view kExpectAck = "variant index 0 <= i < 1";

}  // namespace

IoStatus write_reply(ByteSink& sink, const Result<void, Error>& result) {
  if (!result.ok()) return write_error_reply(sink, result.error());
  return encode(sink, uint32_t{0});
}

IoStatus write_error_reply(ByteSink& sink, Error error) {
  if (auto r = encode(sink, uint32_t{1}); !r.ok()) return r;
  return encode(sink, error);
}

// A count of 2 goes out as 00 00 00 00 02 00 00 00.
IoStatus write_count_reply(ByteSink& sink, uint32_t count) {
  if (auto r = encode(sink, uint32_t{0}); !r.ok()) return r;
  return encode(sink, count);
}

IoStatus write_ack(ByteSink& sink) { return encode(sink, uint32_t{0}); }

IoStatus write_timecode_report(ByteSink& sink, const TimecodeReport& report) {
  return encode(sink, report);
}

// The outer result tells whether the bytes could be decoded, the inner one what the peer answered.
// An error sent by the peer is thus a successful decode.
DecodeResult<Result<void, Error>> read_reply(ByteSource& source) {
  auto tag = decode<uint32_t>(source);
  if (!tag.ok()) return failure(std::move(tag).error());
  if (*tag == 0) return Result<void, Error>{};
  if (*tag != 1) return failure(DecodeError::invalid_variant_index(*tag, kExpectResult));
  auto error = decode<Error>(source);
  if (!error.ok()) return failure(std::move(error).error());
  // The inner result is named explicitly so that the failure lands in it and not in the outer
  // DecodeResult.
  return Result<void, Error>(failure(*error));
}

DecodeResult<Result<uint32_t, Error>> read_count_reply(ByteSource& source) {
  auto tag = decode<uint32_t>(source);
  if (!tag.ok()) return failure(std::move(tag).error());
  if (*tag == 0) {
    auto count = decode<uint32_t>(source);
    if (!count.ok()) return failure(std::move(count).error());
    return Result<uint32_t, Error>(*count);
  }
  if (*tag != 1) return failure(DecodeError::invalid_variant_index(*tag, kExpectResult));
  auto error = decode<Error>(source);
  if (!error.ok()) return failure(std::move(error).error());
  return Result<uint32_t, Error>(failure(*error));
}

// An acknowledgement has no error form, so index 1 is rejected here, though read_reply accepts it.
DecodeResult<std::monostate> read_ack(ByteSource& source) {
  auto tag = decode<uint32_t>(source);
  if (!tag.ok()) return failure(std::move(tag).error());
  if (*tag != 0) return failure(DecodeError::invalid_variant_index(*tag, kExpectAck));
  return std::monostate{};
}

}  // namespace morvane
