/*
 * Converts protocol values to and from little-endian bytes. The public encode and decode templates
 * forward to overloads of enc and dec, which recurse by type: unions and lists into their
 * elements, records into their fields, down to integers and strings. A field list per record
 * drives both directions, while TimecodeReport has its own pair. The first failure stops the
 * recursion and travels up unchanged, leaving the sink or source partway through the message.
 * Sizes, indexes, tags and UTF-8 are checked while decoding, and the declared size is checked
 * before storage is set aside for it.
 */
#include "morvane/protocol/wire.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

namespace morvane {

// ---------------------------------------------------------------- errors

DecodeError DecodeError::io(IoError e) {
  DecodeError d;
  d.kind_ = Kind::Io;
  d.io_ = e;
  return d;
}

// number_ holds a different quantity for each kind: an index, a tag, a byte offset or a declared
// length. Read it through the accessor that fits kind().
DecodeError DecodeError::invalid_variant_index(uint32_t index, std::string_view expected) {
  DecodeError d;
  d.kind_ = Kind::InvalidVariantIndex;
  d.number_ = index;
  // Only the view is stored, so the text must outlive the error; the callers pass constants that
  // last for the whole program.
  d.expected_ = expected;
  return d;
}

DecodeError DecodeError::invalid_option_tag(uint8_t tag) {
  DecodeError d;
  d.kind_ = Kind::InvalidOptionTag;
  d.number_ = tag;
  return d;
}

DecodeError DecodeError::invalid_utf8(size_t valid_up_to, std::optional<size_t> error_len) {
  DecodeError d;
  d.kind_ = Kind::InvalidUtf8;
  d.number_ = valid_up_to;
  d.error_len_ = error_len;
  return d;
}

DecodeError DecodeError::too_large(uint64_t declared_length) {
  DecodeError d;
  d.kind_ = Kind::TooLarge;
  d.number_ = declared_length;
  return d;
}

std::string DecodeError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return io_.to_string();
    case Kind::InvalidVariantIndex:
      return fmt::format("invalid value: integer `{}`, expected {}", number_, expected_);
    case Kind::InvalidOptionTag:
      return fmt::format("invalid option tag: {}", number_);
    case Kind::InvalidUtf8:
      if (error_len_) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len_, number_);
      }
      return fmt::format("incomplete utf-8 byte sequence from index {}", number_);
    case Kind::TooLarge:
      return fmt::format("declared length {} needs more storage than the decoder allows ({} bytes)",
                         number_, kMaxDecodedBytes);
  }
  return "unknown decoding error";
}

// Scans once from the front and reports the first bad sequence by the offset of its lead byte. For
// the bytes 61 62 FF the error is at index 2 with length 1.
std::optional<DecodeError> check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Width from the lead byte; overlong forms, surrogates and values above
    // U+10FFFF are excluded by the allowed range of the second byte.
    size_t width = 0;
    // The usual range of a continuation byte, narrowed below for four lead bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // E0 80 80 would be an overlong form of U+0000; three-byte forms start at U+0800, which is
      // E0 A0 80.
      if (first == 0xE0) lo = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate.
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      // F0 below 90 would encode values under U+10000, which need fewer bytes; F4 90 would start
      // at U+110000, past the last code point.
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80 to C1 and F5 to FF cannot start a sequence.
      return DecodeError::invalid_utf8(i, 1);
    }
    for (size_t k = 1; k < width; ++k) {
      // The text ends inside a sequence that was valid so far, so there is no length to report.
      if (i + k >= n) return DecodeError::invalid_utf8(i, std::nullopt);
      const unsigned char b = s[i + k];
      const bool good = k == 1 ? (b >= lo && b <= hi) : cont(b);
      // k counts the bytes accepted before the bad one: E2 82 41 fails at k = 2, giving length 2,
      // and 41 is not part of it.
      if (!good) return DecodeError::invalid_utf8(i, k);
    }
    i += width;
  }
  return std::nullopt;
}

namespace {

using DecStatus = Result<void, DecodeError>;

// Evaluates the expression once and, on failure, returns its error from the enclosing function. It
// serves both encoding and decoding because failure() converts to either status type. The do-while
// makes it a single statement, so it can be the body of an unbraced for loop.
#define MV_TRY(expr)                                \
  do {                                              \
    auto mv_try_result = (expr);                    \
    if (!mv_try_result.ok()) {                      \
      return failure(std::move(mv_try_result).error()); \
    }                                               \
  } while (0)

// These texts end up in error messages only; the limit enforced is the count given to dec_index,
// so the two must be kept in step.
constexpr std::string_view kExpectRenderCommand = "variant index 0 <= i < 7";
constexpr std::string_view kExpect4 = "variant index 0 <= i < 4";
constexpr std::string_view kExpect2 = "variant index 0 <= i < 2";
constexpr std::string_view kExpectControl = "variant index 0 <= i < 9";
constexpr std::string_view kExpectFormat = "variant index 0 <= i < 16";
constexpr std::string_view kExpectError = "variant index 0 <= i < 12";
constexpr std::string_view kExpectReport = "variant index 0 <= i < 1";

// Records: their fields in wire order, as a tuple of references. One list per
// record serves both directions, so encoding and decoding cannot disagree.
#define MV_FIELDS(T, ...)                                  \
  template <class R>                                       \
    requires std::is_same_v<std::remove_const_t<R>, T>     \
  auto fields([[maybe_unused]] R& r) {                     \
    return std::tie(__VA_ARGS__);                          \
  }
// The order of fields is the wire layout, so moving one changes the format for every peer. The
// references are const when the record is, which lets one list serve both directions. Records
// without fields, such as Resume, give an empty tuple and take no bytes.
MV_FIELDS(Color, r.r, r.g, r.b, r.a)
MV_FIELDS(RenderText, r.x, r.y, r.text, r.color, r.size, r.style, r.family, r.alignment,
          r.max_width)
MV_FIELDS(Clear, r.color)
MV_FIELDS(Rect, r.x, r.y, r.width, r.height, r.color)
MV_FIELDS(RoundedRect, r.x, r.y, r.r, r.width, r.height, r.color)
MV_FIELDS(RoundedRectLeft, r.x, r.y, r.r, r.width, r.height, r.color)
MV_FIELDS(RoundedRectRight, r.x, r.y, r.r, r.width, r.height, r.color)
MV_FIELDS(Text, r.text)
MV_FIELDS(Bitmap, r.x, r.y, r.bitmap)
MV_FIELDS(RP188, r.dbb, r.high, r.low)
MV_FIELDS(SetChannelCommands, r.channel, r.commands)
MV_FIELDS(Resume)
MV_FIELDS(SetFormat, r.format)
MV_FIELDS(GetChannelCount)
MV_FIELDS(GetOutputCount)
MV_FIELDS(SetupChannel, r.channel)
MV_FIELDS(RouteOutput, r.channel, r.sdi_output, r.key_output)
MV_FIELDS(ShowPreview, r.channel)
MV_FIELDS(SetTimecode, r.timecode)
MV_FIELDS(AddBitmap, r.id, r.width, r.height, r.data)
MV_FIELDS(Exit)
#undef MV_FIELDS

template <class R>
concept WireRecord = requires(R& r) { fields(r); };

// Declared up front because the templates call each other and
// argument-dependent lookup does not reach into this unnamed namespace.
template <class U>
  requires std::is_integral_v<U>
IoStatus enc(ByteSink& sink, U value);
template <class E>
  requires std::is_enum_v<E>
IoStatus enc(ByteSink& sink, E e);
IoStatus enc(ByteSink& sink, const std::string& s);
template <WireRecord R>
IoStatus enc(ByteSink& sink, const R& record);
template <class T>
IoStatus enc(ByteSink& sink, const std::optional<T>& v);
template <class T>
IoStatus enc(ByteSink& sink, const std::vector<T>& list);
template <class... Ts>
IoStatus enc(ByteSink& sink, const std::variant<Ts...>& v);

template <class U>
  requires std::is_integral_v<U>
DecStatus dec(ByteSource& source, U& out);
template <class E>
  requires std::is_enum_v<E>
DecStatus dec(ByteSource& source, E& out);
DecStatus dec(ByteSource& source, std::string& out);
template <WireRecord R>
DecStatus dec(ByteSource& source, R& record);
template <class T>
DecStatus dec(ByteSource& source, std::optional<T>& out);
template <class T>
DecStatus dec(ByteSource& source, std::vector<T>& out);
template <class... Ts>
DecStatus dec(ByteSource& source, std::variant<Ts...>& out);

// ---------------------------------------------------------------- encoding

template <class U>
  requires std::is_integral_v<U>
IoStatus enc(ByteSink& sink, U value) {
  using Unsigned = std::make_unsigned_t<U>;
  // Made unsigned so that the shifts work on the plain two's complement bits of a negative value.
  auto u = static_cast<Unsigned>(value);
  std::array<uint8_t, sizeof(U)> bytes;
  // Lowest byte first: the uint16_t 0x1234 becomes 34 12.
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  return sink.write_all(bytes);
}

template <class E>
  requires std::is_enum_v<E>
IoStatus enc(ByteSink& sink, E e) {
  // Error values start at 1 and wire indexes at 0, so Error needs a conversion; the decoder adds
  // the 1 back.
  if constexpr (std::is_same_v<E, Error>) {
    return enc(sink, error_wire_index(e));
  } else {
    return enc(sink, static_cast<uint32_t>(e));
  }
}

IoStatus enc(ByteSink& sink, const std::string& s) {
  // The length counts bytes, not characters: "é" in UTF-8 has length 2.
  MV_TRY(enc(sink, static_cast<uint64_t>(s.size())));
  return sink.write_all({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

template <WireRecord R>
IoStatus enc(ByteSink& sink, const R& record) {
  return std::apply(
      [&](const auto&... field) {
        // A default status means success, which is the result for a record without fields. The
        // fold over && stops at the first field that fails.
        IoStatus status;
        (void)((status = enc(sink, field), status.ok()) && ...);
        return status;
      },
      fields(record));
}

// An absent value is the single byte 0; a present one is the byte 1 followed by the value.
template <class T>
IoStatus enc(ByteSink& sink, const std::optional<T>& v) {
  if (!v) return enc(sink, uint8_t{0});
  MV_TRY(enc(sink, uint8_t{1}));
  return enc(sink, *v);
}

template <class T>
IoStatus enc(ByteSink& sink, const std::vector<T>& list) {
  // An empty list is just its count, eight zero bytes.
  MV_TRY(enc(sink, static_cast<uint64_t>(list.size())));
  for (const auto& element : list) MV_TRY(enc(sink, element));
  return {};
}

// A tagged union: the variant's position, then its data.
template <class... Ts>
IoStatus enc(ByteSink& sink, const std::variant<Ts...>& v) {
  // The index follows the order of the variant's alternatives, so reordering them changes the
  // format.
  MV_TRY(enc(sink, static_cast<uint32_t>(v.index())));
  return std::visit([&](const auto& alt) { return enc(sink, alt); }, v);
}

// Needs its own overload because an index of 0 precedes the fields, as for a union with a single
// variant.
IoStatus enc(ByteSink& sink, const TimecodeReport& r) {
  MV_TRY(enc(sink, uint32_t{0}));
  MV_TRY(enc(sink, r.timecodes));
  return enc(sink, r.reference);
}

// ---------------------------------------------------------------- decoding

DecStatus read_bytes(ByteSource& source, std::span<uint8_t> bytes) {
  auto r = source.read_exact(bytes);
  if (!r.ok()) return failure(DecodeError::io(r.error()));
  return {};
}

template <class U>
  requires std::is_integral_v<U>
DecStatus dec(ByteSource& source, U& out) {
  std::array<uint8_t, sizeof(U)> bytes;
  MV_TRY(read_bytes(source, bytes));
  std::make_unsigned_t<U> u = 0;
  // The cast widens each byte before the shift; an int would be too narrow for the shifts of up to
  // 56 bits in a 64-bit value. Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
  for (size_t i = 0; i < sizeof(U); ++i) u |= static_cast<decltype(u)>(bytes[i]) << (8 * i);
  out = static_cast<U>(u);
  return {};
}

// Reads a variant index and checks it against the union's size.
DecStatus dec_index(ByteSource& source, uint32_t count, std::string_view expected, uint32_t& index) {
  MV_TRY(dec(source, index));
  if (index >= count) return failure(DecodeError::invalid_variant_index(index, expected));
  return {};
}

template <class E>
  requires std::is_enum_v<E>
DecStatus dec(ByteSource& source, E& out) {
  uint32_t index = 0;
  if constexpr (std::is_same_v<E, Error>) {
    // Indexes 0 to 11 map to Error values 1 to 12; the check comes first so that the cast cannot
    // produce an undefined error.
    MV_TRY(dec_index(source, 12, kExpectError, index));
    out = static_cast<Error>(static_cast<int32_t>(index) + 1);
  } else {
    // Any enum not named here is taken to have 4 values, which fits FontStyle and FontAlignment. A
    // new enum of another size needs its own branch.
    constexpr uint32_t count = std::is_same_v<E, FontFamily>    ? 2
                               : std::is_same_v<E, VideoFormat> ? kVideoFormatCount
                                                                : 4;
    constexpr std::string_view expected = count == 2    ? kExpect2
                                          : count == 16 ? kExpectFormat
                                                        : kExpect4;
    MV_TRY(dec_index(source, count, expected, index));
    out = static_cast<E>(index);
  }
  return {};
}

DecStatus dec(ByteSource& source, std::string& out) {
  uint64_t n = 0;
  MV_TRY(dec(source, n));
  // Checked before any storage is requested; exactly 1,073,741,824 bytes still passes.
  if (n > kMaxDecodedBytes) return failure(DecodeError::too_large(n));
  std::string s;
  // In pieces so that a large declared length costs memory only as its bytes
  // arrive; most strings are a single piece.
  size_t done = 0;
  // A length of 2,500,000 is read as two pieces of 1,048,576 bytes and one of 402,848. A length of
  // 0 skips the loop and gives an empty string.
  while (done < n) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, kMaxReservedBytes));
    try {
      s.resize(done + piece);
    } catch (const std::bad_alloc&) {
      return failure(DecodeError::too_large(n));
    }
    MV_TRY(read_bytes(source, {reinterpret_cast<uint8_t*>(s.data()) + done, piece}));
    done += piece;
  }
  // Runs on the whole string because a multi-byte sequence may straddle two pieces. out is
  // assigned only after this passes.
  if (auto bad = check_utf8(s)) return failure(*bad);
  out = std::move(s);
  return {};
}

template <WireRecord R>
DecStatus dec(ByteSource& source, R& record) {
  // Fields are decoded in place, so after a failure the earlier ones already hold new values;
  // decode() drops such a record.
  return std::apply(
      [&](auto&... field) {
        DecStatus status;
        (void)((status = dec(source, field), status.ok()) && ...);
        return status;
      },
      fields(record));
}

template <class T>
DecStatus dec(ByteSource& source, std::optional<T>& out) {
  uint8_t tag = 0;
  MV_TRY(dec(source, tag));
  if (tag == 0) {
    out.reset();
    return {};
  }
  // Only 0 and 1 are accepted; any other byte is an error and not read as "present".
  if (tag != 1) return failure(DecodeError::invalid_option_tag(tag));
  T value{};
  MV_TRY(dec(source, value));
  out = std::move(value);
  return {};
}

template <class T>
DecStatus dec(ByteSource& source, std::vector<T>& out) {
  uint64_t n = 0;
  MV_TRY(dec(source, n));
  // Divides the limit instead of multiplying n, since n * sizeof(T) could wrap: 2^62 elements of 4
  // bytes would come to 0. For 8-byte elements the limit is 134,217,728.
  if (n > kMaxDecodedBytes / sizeof(T)) return failure(DecodeError::too_large(n));
  constexpr size_t cap = sizeof(T) == 1 ? kMaxReservedBytes : kMaxReservedCommands;
  std::vector<T> list;
  try {
    // A list declaring 1,000,000 commands reserves room for only 16,384; more is allocated only
    // once elements have really arrived.
    list.reserve(static_cast<size_t>(std::min<uint64_t>(n, cap)));
    for (uint64_t i = 0; i < n; ++i) {
      T element{};
      MV_TRY(dec(source, element));
      // Growth here can also run out of memory, which is why the try block covers the loop as well
      // as the reserve.
      list.push_back(std::move(element));
    }
  } catch (const std::bad_alloc&) {
    return failure(DecodeError::too_large(n));
  }
  out = std::move(list);
  return {};
}

// Builds alternative I of a union from the source.
template <class V, size_t I = 0>
DecStatus dec_alternative(ByteSource& source, uint32_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      std::variant_alternative_t<I, V> alt{};
      MV_TRY(dec(source, alt));
      out.template emplace<I>(std::move(alt));
      return {};
    }
    return dec_alternative<V, I + 1>(source, index, out);
  } else {
    return {};  // unreachable: the index was checked
  }
}

template <class... Ts>
DecStatus dec(ByteSource& source, std::variant<Ts...>& out) {
  // The limit comes from the variant itself, but the message text is chosen by count. A union with
  // a count other than 7, 9 or 2 needs its own text here.
  constexpr uint32_t count = sizeof...(Ts);
  constexpr std::string_view expected = count == 7   ? kExpectRenderCommand
                                        : count == 9 ? kExpectControl
                                                     : kExpect2;
  uint32_t index = 0;
  MV_TRY(dec_index(source, count, expected, index));
  return dec_alternative(source, index, out);
}

// The index is read only to be checked; a value other than 0 fails before the fields are touched.
DecStatus dec(ByteSource& source, TimecodeReport& r) {
  uint32_t tag = 0;
  MV_TRY(dec_index(source, 1, kExpectReport, tag));
  MV_TRY(dec(source, r.timecodes));
  return dec(source, r.reference);
}

}  // namespace

template <class T>
IoStatus encode(ByteSink& sink, const T& value) {
  return enc(sink, value);
}

// g++ 12 at -O3 takes the union moved into the result for uninitialised
// (a false report from inside <variant>).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T>
DecodeResult<T> decode(ByteSource& source) {
  // Decoding goes into a local value, so on failure the caller gets only the error and never a
  // half-filled message.
  T value{};
  MV_TRY(dec(source, value));
  return value;
}

#define MORVANE_WIRE_TYPE(T)                                  \
  template IoStatus encode<T>(ByteSink&, const T&);           \
  template DecodeResult<T> decode<T>(ByteSource&);

// A new message type needs a line here in addition to its field list or its own enc and dec
// overloads, since the template bodies are visible only in this source.
MORVANE_WIRE_TYPE(uint8_t)
MORVANE_WIRE_TYPE(uint16_t)
MORVANE_WIRE_TYPE(uint32_t)
MORVANE_WIRE_TYPE(uint64_t)
MORVANE_WIRE_TYPE(int64_t)
MORVANE_WIRE_TYPE(std::string)
MORVANE_WIRE_TYPE(Color)
MORVANE_WIRE_TYPE(FontStyle)
MORVANE_WIRE_TYPE(FontFamily)
MORVANE_WIRE_TYPE(FontAlignment)
MORVANE_WIRE_TYPE(RenderText)
MORVANE_WIRE_TYPE(Clear)
MORVANE_WIRE_TYPE(Rect)
MORVANE_WIRE_TYPE(RoundedRect)
MORVANE_WIRE_TYPE(RoundedRectLeft)
MORVANE_WIRE_TYPE(RoundedRectRight)
MORVANE_WIRE_TYPE(Text)
MORVANE_WIRE_TYPE(Bitmap)
MORVANE_WIRE_TYPE(RenderCommand)
MORVANE_WIRE_TYPE(std::vector<RenderCommand>)
MORVANE_WIRE_TYPE(RP188)
MORVANE_WIRE_TYPE(std::optional<RP188>)
MORVANE_WIRE_TYPE(Error)
MORVANE_WIRE_TYPE(VideoFormat)
MORVANE_WIRE_TYPE(RenderCommandStreamMessage)
MORVANE_WIRE_TYPE(SetChannelCommands)
MORVANE_WIRE_TYPE(ControlCommand)
MORVANE_WIRE_TYPE(RouteOutput)
MORVANE_WIRE_TYPE(AddBitmap)
MORVANE_WIRE_TYPE(TimecodeReport)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace morvane
