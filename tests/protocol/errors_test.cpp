// Every decoding error, with its text, and UTF-8 at the edges.
#include <gtest/gtest.h>

#include <cerrno>

#include "morvane/protocol/replies.hpp"
#include "morvane/protocol/wire.hpp"
#include "test_bytes.hpp"

namespace morvane {
namespace {

// Folds both outcomes into one string. "(decoded)" matches none of the error texts, so an
// unexpected success shows up in the failed comparison.
template <class T>
std::string decode_error_text(const std::vector<uint8_t>& bytes) {
  auto r = decode_from_bytes<T>(bytes);
  if (r.ok()) return "(decoded)";
  return r.error().to_string();
}

// Most inputs hold the first index past the end, in little-endian order: RenderCommand has indexes
// 0 to 6, so 7 must fail. The index ff ff ff ff has to be reported as 4294967295, which shows that
// it is read as unsigned.
TEST(DecodeErrors, InvalidVariantIndexNamesTheUnion) {
  EXPECT_EQ(decode_error_text<RenderCommand>(hex("07 00 00 00")),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  EXPECT_EQ(decode_error_text<FontFamily>(hex("02 00 00 00")),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(decode_error_text<FontStyle>(hex("04 00 00 00")),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(decode_error_text<FontAlignment>(hex("04 00 00 00")),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(decode_error_text<VideoFormat>(hex("10 00 00 00")),
            "invalid value: integer `16`, expected variant index 0 <= i < 16");
  EXPECT_EQ(decode_error_text<ControlCommand>(hex("09 00 00 00")),
            "invalid value: integer `9`, expected variant index 0 <= i < 9");
  EXPECT_EQ(decode_error_text<RenderCommandStreamMessage>(hex("ff ff ff ff")),
            "invalid value: integer `4294967295`, expected variant index 0 <= i < 2");
  EXPECT_EQ(decode_error_text<Error>(hex("0c 00 00 00")),
            "invalid value: integer `12`, expected variant index 0 <= i < 12");
  EXPECT_EQ(decode_error_text<TimecodeReport>(hex("01 00 00 00")),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");

  // A reply has its own reader instead of a decoded type. Index 0 is success and 1 an error, so 2
  // is the first bad one.
  auto reply = hex("02 00 00 00");
  SpanSource source(reply);
  auto r = read_reply(source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(DecodeErrors, NestedIndexesAreCheckedWhereTheyAppear) {
  // A Text command whose style is 4: the error comes from FontStyle.
  RenderText text;
  auto bytes = encode_to_bytes(RenderCommand{Text{text}});
  // The sum is 40, the offset of the style's low byte. The index is little-endian and its other
  // three bytes are zero, so this one byte makes it 4.
  bytes[4 + 8 + 8 + 8 + 4 + 8] = 4;  // index, x, y, empty text, colour, size
  auto r = decode_from_bytes<RenderCommand>(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::InvalidVariantIndex);
  EXPECT_EQ(r.error().index(), 4u);
  // A bound of 4 shows that the inner enumeration raised the error; the outer command would have
  // said 7.
  EXPECT_EQ(r.error().expected(), "variant index 0 <= i < 4");
}

TEST(DecodeErrors, ABadIndexFailsBeforeAnyDataIsRead) {
  // Only the index is there: no end-of-input error.
  auto bytes = hex("07 00 00 00");
  // A decoder that went for the fields first would report an Io error here, as nothing follows the
  // index.
  SpanSource source(bytes);
  auto r = decode<RenderCommand>(source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::InvalidVariantIndex);
}

TEST(DecodeErrors, InvalidOptionTagFailsAfterTheTagByte) {
  // RouteOutput: the index, a 32-bit 1, a 16-bit 2, then the option tag 02, where only 00 and 01
  // are allowed.
  auto bytes = hex("04 00 00 00 01 00 00 00 02 00 02 03 00 ee");
  SpanSource source(bytes);
  auto r = decode<ControlCommand>(source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::InvalidOptionTag);
  EXPECT_EQ(r.error().tag(), 2);
  EXPECT_EQ(r.error().to_string(), "invalid option tag: 2");
  // Index, two numbers and tag take 4 + 4 + 2 + 1 = 11 of the 14 bytes. The 3 left over show that
  // nothing is read past a bad tag.
  EXPECT_EQ(source.remaining(), 3u);
}

TEST(DecodeErrors, EndOfInputInsideAValue) {
  // Three of four bytes, first of a plain number and then of a colour: a value cut short gives the
  // same error as one that never began.
  EXPECT_EQ(decode_error_text<uint32_t>(hex("01 02 03")), "failed to fill whole buffer");
  EXPECT_EQ(decode_error_text<RenderCommand>(hex("00 00 00 00 01 02 03")),
            "failed to fill whole buffer");
  // A declared length larger than what follows.
  EXPECT_EQ(decode_error_text<std::string>(hex("05 00 00 00 00 00 00 00 61 62")),
            "failed to fill whole buffer");
  auto r = decode_from_bytes<ControlCommand>(hex("07 00 00 00"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::Io);
  EXPECT_EQ(r.error().io_error(), IoError::unexpected_eof());
}

TEST(DecodeErrors, InputFailureCarriesTheSystemError) {
  // Each read fails with EIO, which shows that decoding hands on the source's own error and does
  // not turn it into end of input.
  struct FailingSource : ByteSource {
    IoStatus read_exact(std::span<uint8_t>) override { return failure(IoError::os(EIO)); }
  } source;
  auto r = decode<ControlCommand>(source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_error().os_error(), EIO);
  EXPECT_EQ(r.error().to_string(), "Input/output error (os error 5)");
}

TEST(DecodeErrors, DeclaredSizesBeyondTheLimitFailWithoutAllocating) {
  // The count is little-endian, so 40 in its last byte is 2^62. The limit in the message is 2^30
  // bytes.
  auto huge_string = hex("00 00 00 00 00 00 00 40");  // 2^62 bytes
  EXPECT_EQ(decode_error_text<std::string>(huge_string),
            "declared length 4611686018427387904 needs more storage than the decoder allows "
            "(1073741824 bytes)");
  // The list for channel 0 declares UINT64_MAX commands. Multiplying that by an element size would
  // wrap around in 64 bits, yet the answer must still be TooLarge.
  auto r = decode_from_bytes<RenderCommandStreamMessage>(
      hex("00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::TooLarge);
  EXPECT_EQ(r.error().declared_length(), UINT64_MAX);

  // Just above the limit for bytes, and at it.
  auto above = encode_to_bytes(static_cast<uint64_t>(kMaxDecodedBytes + 1));
  // One byte over the limit is refused on the count alone.
  EXPECT_EQ(decode_from_bytes<std::string>(above).error().kind(), DecodeError::Kind::TooLarge);
  auto at = encode_to_bytes(static_cast<uint64_t>(kMaxDecodedBytes));
  // The limit itself is allowed, so decoding goes on to read the text, finds no bytes and fails
  // with Io instead.
  EXPECT_EQ(decode_from_bytes<std::string>(at).error().kind(), DecodeError::Kind::Io);
}

TEST(DecodeErrors, LargeCountsWithinTheLimitReserveOnlyAFewElements) {
  // A million declared commands and a million declared bitmap bytes, none
  // sent: end of input, after reserving at most the up-front room.
  auto commands = hex("00 00 00 00 00 00 00 00 40 42 0f 00 00 00 00 00");
  // The count 40 42 0f 00 is 0x0f4240, or 1000000 commands, few enough to pass the size check.
  EXPECT_EQ(decode_error_text<RenderCommandStreamMessage>(commands), "failed to fill whole buffer");
  // The bitmap declares 2^29 = 536870912 bytes, half the limit, so its count passes too and the
  // missing data is what fails.
  auto bitmap = concat({hex("07 00 00 00 01 00 00 00"), encode_to_bytes(uint64_t{1}),
                        encode_to_bytes(uint64_t{1}), encode_to_bytes(uint64_t{1} << 29)});
  EXPECT_EQ(decode_error_text<ControlCommand>(bitmap), "failed to fill whole buffer");
}

// One input with the place and length of its first fault. A set valid_up_to with an empty
// error_len means that the text ends inside a sequence, so more bytes could still complete it.
struct Utf8Case {
  const char* name;
  // A std::string and not a C string, so that one case can hold a NUL.
  std::string bytes;
  std::optional<size_t> valid_up_to;  // nullopt: valid
  // Bytes that belong to the bad sequence, without the byte that broke it: e2 82 28 gives 2,
  // because 28 is no continuation byte.
  std::optional<size_t> error_len;
};

TEST(Utf8, EdgesOfTheEncoding) {
  // The valid entries are the first and last code points of the encoded lengths and the neighbours
  // of the surrogate range. In the bad ones valid_up_to counts bytes, not characters: c3 a9 f0 9f
  // 98 has one whole character and gives 2.
  const Utf8Case cases[] = {
      {"ascii", "abc", std::nullopt, std::nullopt},
      {"U+007F", "\x7f", std::nullopt, std::nullopt},
      {"U+0080", "\xc2\x80", std::nullopt, std::nullopt},
      {"U+07FF", "\xdf\xbf", std::nullopt, std::nullopt},
      {"U+0800", "\xe0\xa0\x80", std::nullopt, std::nullopt},
      {"U+D7FF", "\xed\x9f\xbf", std::nullopt, std::nullopt},
      {"U+E000", "\xee\x80\x80", std::nullopt, std::nullopt},
      {"U+FFFF", "\xef\xbf\xbf", std::nullopt, std::nullopt},
      {"U+10000", "\xf0\x90\x80\x80", std::nullopt, std::nullopt},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", std::nullopt, std::nullopt},
      {"NUL inside", std::string("a\0b", 3), std::nullopt, std::nullopt},
      {"lone continuation", "ab\x80", 2, 1},
      {"overlong two-byte", "\xc0\x80", 0, 1},
      {"C1 lead", "\xc1\xbf", 0, 1},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 1},
      {"surrogate", "a\xed\xa0\x80", 1, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1},
      {"F5 lead", "\xf5\x80\x80\x80", 0, 1},
      {"FF", "\xff", 0, 1},
      {"bad third byte", "\xe2\x82\x28", 0, 2},
      {"bad fourth byte", "xy\xf0\x90\x8d\x28", 2, 3},
      {"ends after lead", "ab\xc3", 2, std::nullopt},
      {"ends inside three-byte", "\xe2\x82", 0, std::nullopt},
      {"ends inside four-byte", "\xc3\xa9\xf0\x9f\x98", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bad = check_utf8(c.bytes);
    ASSERT_EQ(bad.has_value(), c.valid_up_to.has_value()) << c.name;
    // Valid text yields no error object, so there is nothing more to compare.
    if (!bad) continue;
    EXPECT_EQ(bad->kind(), DecodeError::Kind::InvalidUtf8) << c.name;
    EXPECT_EQ(bad->valid_up_to(), *c.valid_up_to) << c.name;
    // Both sides are optional, so a cut-off sequence must give an empty length here and not 0.
    EXPECT_EQ(bad->error_len(), c.error_len) << c.name;
  }
}

TEST(Utf8, InvalidTextFailsAfterAllItsBytesAreRead) {
  // The encoder takes the text without checking it, which is how the bad bytes get in. The two ee
  // bytes stand for whatever comes next in a stream.
  auto bytes = concat({encode_to_bytes(std::string("ab\xc3")), hex("ee ee")});
  SpanSource source(bytes);
  auto r = decode<std::string>(source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "incomplete utf-8 byte sequence from index 2");
  // The whole declared length is consumed before the check, so the source stands right behind the
  // bad string.
  EXPECT_EQ(source.remaining(), 2u);

  // The byte ff can never start a character, so this counts as invalid and not as incomplete.
  EXPECT_EQ(decode_error_text<std::string>(encode_to_bytes(std::string("a\xff"))),
            "invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
}  // namespace morvane
