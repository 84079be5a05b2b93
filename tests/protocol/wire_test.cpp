// Byte-exact encodings and round trips of every record and message.
#include <gtest/gtest.h>

#include <random>

#include "morvane/protocol/replies.hpp"
#include "morvane/protocol/wire.hpp"
#include "test_bytes.hpp"

namespace morvane {
namespace {

// Encodes to exactly `expected`, and decoding those bytes gives the value back
// using every byte.
template <class T>
void expect_wire(const T& value, const std::vector<uint8_t>& expected) {
  // The expected bytes also feed the decoder, so the two directions are checked against the same
  // text and not just against each other.
  EXPECT_EQ(encode_to_bytes(value), expected);
  SpanSource source(expected);
  auto decoded = decode<T>(source);
  // Guards the dereference below. A failure leaves only this helper, and the calling test carries
  // on.
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_TRUE(*decoded == value);
  EXPECT_EQ(source.remaining(), 0u);
}

// Four different values, so that swapped components change the bytes.
const Color kColour{1, 2, 3, 4};

TEST(Wire, EmptyListsAndStringsAreEightZeroBytes) {
  // The zeros are a 64-bit count, with nothing after it.
  expect_wire(std::string(), hex("00 00 00 00 00 00 00 00"));
  expect_wire(std::vector<RenderCommand>(), hex("00 00 00 00 00 00 00 00"));
}

TEST(Wire, DrawingCommands) {
  expect_wire(RenderCommand{Clear{kColour}}, hex("00 00 00 00 01 02 03 04"));
  // Coordinates are signed 64-bit, so -1 is eight ff bytes, while the bitmap id takes only four.
  expect_wire(RenderCommand{Bitmap{-1, 2, 7}},
              hex("06 00 00 00 ff ff ff ff ff ff ff ff 02 00 00 00 00 00 00 00 07 00 00 00"));
  // The height has a different value in each byte and must come out as 08 down to 01, which proves
  // both the byte order and the full width.
  expect_wire(RenderCommand{Rect{-2, 3, 4, 0x0102030405060708, kColour}},
              hex("01 00 00 00 fe ff ff ff ff ff ff ff 03 00 00 00 00 00 00 00"
                  " 04 00 00 00 00 00 00 00 08 07 06 05 04 03 02 01 01 02 03 04"));
  // The three rounded shapes share this layout, x, y, r, width, height and colour, and differ only
  // in the index put before it.
  const auto rounded_data = hex(
      "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
      " 04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 01 02 03 04");
  expect_wire(RenderCommand{RoundedRect{1, 2, 3, 4, 5, kColour}},
              concat({hex("02 00 00 00"), rounded_data}));
  expect_wire(RenderCommand{RoundedRectLeft{1, 2, 3, 4, 5, kColour}},
              concat({hex("03 00 00 00"), rounded_data}));
  expect_wire(RenderCommand{RoundedRectRight{1, 2, 3, 4, 5, kColour}},
              concat({hex("04 00 00 00"), rounded_data}));
}

TEST(Wire, TextCountsBytesNotCharacters) {
  // One accented character of two bytes, so the count in the encoding must be 2.
  RenderText text{INT64_MIN, -1, "\xc3\xa9", kColour, 48, FontStyle::BoldItalic,
                  FontFamily::RobotoMono, FontAlignment::Fit, UINT64_MAX};
  const auto bytes = hex(
      "05 00 00 00"
      " 00 00 00 00 00 00 00 80 ff ff ff ff ff ff ff ff"
      " 02 00 00 00 00 00 00 00 c3 a9"
      " 01 02 03 04"
      " 30 00 00 00 00 00 00 00"
      " 03 00 00 00 01 00 00 00 03 00 00 00"
      " ff ff ff ff ff ff ff ff");
  // The fixed part is 4 for the index, 16 for the position, 8 for the count, 4 for the colour, 8
  // for the size, 12 for three enumerations and 8 for max_width, 60 in all. The text adds 2.
  EXPECT_EQ(bytes.size(), 60u + 2u);
  expect_wire(RenderCommand{Text{text}}, bytes);
}

TEST(Wire, EnumerationsTravelAsTheirIndex) {
  expect_wire(FontStyle::Italic, hex("02 00 00 00"));
  expect_wire(FontFamily::RobotoMono, hex("01 00 00 00"));
  expect_wire(FontAlignment::Center, hex("01 00 00 00"));
  expect_wire(VideoFormat::Format1080psf30, hex("0f 00 00 00"));
}

TEST(Wire, ErrorTravelsAsItsNumberMinusOne) {
  expect_wire(Error::ConfigurationError, hex("04 00 00 00"));
  // The enumerators count from 1 and the wire from 0, so number 12 travels as 11.
  // ConfigurationError, sent as 4, is number 5.
  for (int32_t number = 1; number <= 12; ++number) {
    const auto e = static_cast<Error>(number);
    EXPECT_EQ(error_wire_index(e), static_cast<uint32_t>(number - 1));
    expect_wire(e, encode_to_bytes(static_cast<uint32_t>(number - 1)));
  }
}

TEST(Wire, Rp188WireOrderIsDbbHighLow) {
  RP188 t;
  // The fields are set by name, so the test does not lean on their order in the struct: high,
  // which is 3, must come before low, which is 2.
  t.dbb = 1;
  t.low = 2;
  t.high = 3;
  expect_wire(t, hex("01 00 00 00 03 00 00 00 02 00 00 00"));
}

TEST(Wire, RenderCommandStreamMessages) {
  expect_wire(RenderCommandStreamMessage{Resume{}}, hex("01 00 00 00"));
  // Even an empty list takes 16 bytes: index, channel and a 64-bit count.
  expect_wire(RenderCommandStreamMessage{SetChannelCommands{2, {}}},
              hex("00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00"));
  RenderCommandStreamMessage two{SetChannelCommands{1, {Clear{kColour}, Bitmap{0, 0, 9}}}};
  const auto bytes = encode_to_bytes(two);
  // Header 16, Clear 4 + 4 and Bitmap 4 + 8 + 8 + 4. The expected bytes come from the encoder
  // itself here, so this size is the independent check.
  EXPECT_EQ(bytes.size(), 16u + 8u + 24u);
  expect_wire(two, bytes);
}

TEST(Wire, ControlCommandsHaveTheirSizes) {
  struct Case {
    ControlCommand command;
    std::vector<uint8_t> bytes;
  };
  // The two routes show the optional number: present, it is tag 01 and two bytes, 13 bytes for the
  // command; absent, it is the tag 00 alone and 11 bytes.
  const Case cases[] = {
      {SetFormat{VideoFormat::Format1080p25}, hex("00 00 00 00 05 00 00 00")},
      {GetChannelCount{}, hex("01 00 00 00")},
      {GetOutputCount{}, hex("02 00 00 00")},
      {SetupChannel{3}, hex("03 00 00 00 03 00 00 00")},
      {RouteOutput{1, 2, 3}, hex("04 00 00 00 01 00 00 00 02 00 01 03 00")},
      {RouteOutput{1, 2, std::nullopt}, hex("04 00 00 00 01 00 00 00 02 00 00")},
      {ShowPreview{0x01020304}, hex("05 00 00 00 04 03 02 01")},
      {SetTimecode{RP188{1, 3, 2}}, hex("06 00 00 00 01 00 00 00 03 00 00 00 02 00 00 00")},
      {AddBitmap{7, 1, 1, {10, 20, 30, 40}},
       hex("07 00 00 00 07 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
           " 04 00 00 00 00 00 00 00 0a 14 1e 28")},
      {Exit{}, hex("08 00 00 00")},
  };
  for (const auto& c : cases) {
    // Names the failing case by its place in the variant, as the cases carry no names.
    SCOPED_TRACE(c.command.index());
    expect_wire(c.command, c.bytes);
  }
}

TEST(Wire, TimecodeReports) {
  expect_wire(TimecodeReport{{}, 3}, hex("00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00"));
  // An absent entry costs one tag byte and a present one the tag plus three 32-bit words, 13
  // bytes. The number after the list closes the report.
  TimecodeReport two{{std::nullopt, RP188{1, 3, 2}}, 0};
  const auto bytes = hex(
      "00 00 00 00 02 00 00 00 00 00 00 00 00 01"
      " 01 00 00 00 03 00 00 00 02 00 00 00 00 00 00 00");
  EXPECT_EQ(bytes.size(), 16u + 1u + 13u);
  expect_wire(two, bytes);
}

TEST(Wire, EachIntegerIsItsOwnWrite) {
  // The sink counts calls as well as bytes. An encoder that gathered the message first would
  // produce the same bytes and still fail here.
  VectorSink sink;
  ASSERT_TRUE(encode(sink, RenderCommand{Clear{kColour}}).ok());
  EXPECT_EQ(sink.write_calls(), 5u);  // index, then four colour bytes

  VectorSink text_sink;
  ASSERT_TRUE(encode(text_sink, std::string("hello")).ok());
  EXPECT_EQ(text_sink.write_calls(), 2u);  // count, then the bytes in one piece
}

TEST(Wire, DecodingStopsAtTheEndOfTheValue) {
  const auto bytes = concat({encode_to_bytes(ControlCommand{GetChannelCount{}}),
                             encode_to_bytes(ControlCommand{SetupChannel{5}})});
  SpanSource source(bytes);
  ASSERT_TRUE(decode<ControlCommand>(source).ok());
  // The first command is 4 bytes and the second 8. Reading ahead would lose the start of the next
  // message in a stream.
  EXPECT_EQ(source.remaining(), 8u);
  auto second = decode<ControlCommand>(source);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*second == ControlCommand{SetupChannel{5}});
}

TEST(Wire, LongListsRoundTrip) {
  // More elements than are reserved up front.
  SetChannelCommands many{0, std::vector<RenderCommand>(kMaxReservedCommands + 5, Clear{kColour})};
  const RenderCommandStreamMessage message{many};
  auto decoded = decode_from_bytes<RenderCommandStreamMessage>(encode_to_bytes(message));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(*decoded == message);

  // 1024 * 257 * 4 = 1052672 bytes, 4096 more than 1 MiB, so a large bitmap has to come through
  // whole.
  AddBitmap big{1, 1024, 257, std::vector<uint8_t>(1024 * 257 * 4, 0x5a)};
  auto bitmap = decode_from_bytes<ControlCommand>(encode_to_bytes(ControlCommand{big}));
  ASSERT_TRUE(bitmap.ok());
  EXPECT_TRUE(*bitmap == ControlCommand{big});
}

// Mutated and truncated messages: decoding never misbehaves, and whatever
// decodes re-encodes to exactly the bytes it consumed.
template <class T>
void check_mutations(const std::vector<T>& seeds, uint32_t seed) {
  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  int decoded_count = 0;
  for (int i = 0; i < 20000; ++i) {
    auto bytes = encode_to_bytes(seeds[rng() % seeds.size()]);
    const int flips = 1 + static_cast<int>(rng() % 3);
    // Changes one to three bytes, and must come before the cut: an empty message would make the
    // remainder a division by zero.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    // One message in four is cut to a length from 0 up to one byte less than it had.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    SpanSource source(bytes);
    auto r = decode<T>(source);
    // A refusal is a fine outcome for a damaged message; only accepted ones are held to the round
    // trip.
    if (!r.ok()) continue;
    ++decoded_count;
    // Bytes may be left over, for example when a changed index turns a long message into a Resume
    // of 4 bytes, so only the consumed part is compared.
    const size_t used = bytes.size() - source.remaining();
    ASSERT_EQ(encode_to_bytes(*r), std::vector<uint8_t>(bytes.begin(), bytes.begin() + used));
  }
  // Without this the test would also pass if the decoder refused everything.
  EXPECT_GT(decoded_count, 0);
}

TEST(Wire, MutatedMessagesReEncodeToTheBytesTheyCameFrom) {
  const RenderText text{5, 6, "t\xc3\xa9xt", kColour, 12, FontStyle::Bold, FontFamily::Roboto,
                        FontAlignment::Right, 300};
  // The seeds cover nested lists, multi-byte text and options both set and empty, so that changes
  // land on counts, tags and indexes alike.
  check_mutations<RenderCommandStreamMessage>(
      {Resume{},
       SetChannelCommands{1, {Clear{kColour}, Rect{1, 2, 3, 4, kColour}, Text{text}}},
       SetChannelCommands{0, {RoundedRectLeft{-5, 5, 2, 9, 9, kColour}, Bitmap{1, 1, 1}}}},
      1);
  check_mutations<ControlCommand>({SetFormat{VideoFormat::Format1080p25}, GetChannelCount{},
                                   RouteOutput{1, 2, 3}, RouteOutput{1, 2, std::nullopt},
                                   SetTimecode{RP188{1, 2, 3}}, AddBitmap{1, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
                                   Exit{}},
                                  2);
  check_mutations<TimecodeReport>({TimecodeReport{{std::nullopt, RP188{1, 2, 3}}, 0}}, 3);
}

TEST(Replies, Bytes) {
  struct Case {
    const char* name;
    std::function<IoStatus(ByteSink&)> write;
    std::vector<uint8_t> bytes;
    size_t writes;
  };
  // Both ways of writing an error give the same form, index 1 and then the error's own index. An
  // ack looks just like a plain success, so only its context tells them apart.
  const Case cases[] = {
      {"success", [](ByteSink& s) { return write_reply(s, {}); }, hex("00 00 00 00"), 1},
      {"error via write_reply",
       [](ByteSink& s) { return write_reply(s, failure(Error::InvalidOutput)); },
       hex("01 00 00 00 06 00 00 00"), 2},
      {"error", [](ByteSink& s) { return write_error_reply(s, Error::ConfigurationError); },
       hex("01 00 00 00 04 00 00 00"), 2},
      {"count 0", [](ByteSink& s) { return write_count_reply(s, 0); },
       hex("00 00 00 00 00 00 00 00"), 2},
      {"count 4", [](ByteSink& s) { return write_count_reply(s, 4); },
       hex("00 00 00 00 04 00 00 00"), 2},
      {"ack", [](ByteSink& s) { return write_ack(s); }, hex("00 00 00 00"), 1},
      {"report", [](ByteSink& s) { return write_timecode_report(s, TimecodeReport{{}, 3}); },
       hex("00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00"), 3},
  };
  for (const auto& c : cases) {
    VectorSink sink;
    ASSERT_TRUE(c.write(sink).ok()) << c.name;
    EXPECT_EQ(sink.bytes(), c.bytes) << c.name;
    EXPECT_EQ(sink.write_calls(), c.writes) << c.name;
  }
}

TEST(Replies, ClientSideReading) {
  // Four answers back to back: success in 4 bytes, an error in 8, a count in 8 and an ack in 4.
  // Each reader must stop exactly where the next begins.
  auto bytes = hex("00 00 00 00 01 00 00 00 06 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00");
  SpanSource source(bytes);
  auto ok = read_reply(source);
  ASSERT_TRUE(ok.ok());
  // Two results are nested: the outer one tells whether reading worked, the inner one what the
  // server answered.
  EXPECT_TRUE(ok->ok());
  auto bad = read_reply(source);
  ASSERT_TRUE(bad.ok());
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->error(), Error::InvalidOutput);
  auto count = read_count_reply(source);
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->ok());
  EXPECT_EQ(count->value(), 7u);
  EXPECT_TRUE(read_ack(source).ok());
}

TEST(VideoFormats, Tables) {
  // Both tables are indexed by the wire index of the format. Format1080p25 has index 5, so its
  // library number is 10 and its rate 2500, which is 25 frames a second times 100.
  const uint32_t ntv2[] = {1, 2, 3, 11, 12, 10, 8, 9, 23, 24, 25, 6, 7, 28, 29, 30};
  const uint32_t rate[] = {2500, 2997, 3000, 2398, 2400, 2500, 2997, 3000,
                           5000, 5994, 6000, 2398, 2400, 2500, 2997, 3000};
  // The bound comes from the protocol, so a new format needs an entry in both tables.
  for (uint32_t i = 0; i < kVideoFormatCount; ++i) {
    EXPECT_EQ(video_format_to_ntv2(static_cast<VideoFormat>(i)), ntv2[i]) << i;
    EXPECT_EQ(frame_rate_x100(static_cast<VideoFormat>(i)), rate[i]) << i;
  }
}

}  // namespace
}  // namespace morvane
