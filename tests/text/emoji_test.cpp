/*
 * Checks how text is cut into alternating emoji and plain runs, from the lookup tables up to whole
 * strings. Each code point is mapped to a category, a scanner consumes one token of categories per
 * call, and the segmenter merges neighbouring tokens of the same kind into one run. The segment
 * cases are written in code points and encoded to UTF-8 before they are compared. The table tests
 * pin set sizes and edges, so a changed range shows up there as well as in the segmentation.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "text/emoji.hpp"
#include "text/emoji_sets.hpp"

namespace morvane::text {
namespace {

// Picks the length from the value and puts the high bits in the lead byte and six bits in each
// following byte. U+1F600 takes the last branch: the shifts by 18, 12 and 6 give 0, 0x1F and 0x18,
// and the low bits are 0, so the bytes are F0 9F 98 80. The input must hold Unicode scalar values,
// as surrogates are not rejected.
std::string utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// An expected run in code points; the test encodes it before comparing it with the UTF-8 text of a
// real run.
struct Run {
  bool emoji;
  std::u32string text;
};

struct SegmentCase {
  const char* name;
  std::u32string input;
  std::vector<Run> expected;
};

// Printed by name: the default would print the name's pointer.
void PrintTo(const SegmentCase& c, std::ostream* out) { *out << c.name; }

constexpr char32_t kGrin = 0x1F600;
constexpr char32_t kSmile = 0x263A;  // text presentation by default
// The first of 26 consecutive regional indicators, so kRi + 1 to kRi + 3 are indicators too. They
// form an emoji only in pairs, which is why the third of three falls into a text run.
constexpr char32_t kRi = 0x1F1E6;
constexpr char32_t kWave = 0x1F44B;  // a modifier base
constexpr char32_t kTone1 = 0x1F3FB;
constexpr char32_t kTone2 = 0x1F3FC;
constexpr char32_t kBlackFlag = 0x1F3F4;

// Neighbouring runs in each expectation differ in kind, because equal ones are merged. When a
// sequence breaks off, the scanner keeps the longest valid emoji and leaves the rest as text: a
// black flag with tags but no terminator gives the flag as emoji and the tags as a plain run. A
// selector counts only directly after a base it can apply to, so one that follows a complete
// modifier sequence becomes text.
const std::vector<SegmentCase> kSegmentCases = {
    {"letter_emoji_letter", {U'a', kGrin, U'b'}, {{false, U"a"}, {true, {kGrin}}, {false, U"b"}}},
    {"two_emoji_one_run", {kGrin, kGrin}, {{true, {kGrin, kGrin}}}},
    {"digit_alone", U"1", {{false, U"1"}}},
    {"digit_vs16", {U'1', 0xFE0F}, {{true, {U'1', 0xFE0F}}}},
    {"keycap_sequence", {U'1', 0xFE0F, 0x20E3}, {{true, {U'1', 0xFE0F, 0x20E3}}}},
    {"keycap_without_vs16", {U'1', 0x20E3}, {{false, {U'1', 0x20E3}}}},
    {"text_presentation_alone", {kSmile}, {{false, {kSmile}}}},
    {"text_presentation_vs16", {kSmile, 0xFE0F}, {{true, {kSmile, 0xFE0F}}}},
    {"emoji_vs15", {kGrin, 0xFE0E}, {{false, {kGrin, 0xFE0E}}}},
    {"one_regional_indicator", {kRi}, {{false, {kRi}}}},
    {"two_regional_indicators", {kRi, kRi + 1}, {{true, {kRi, kRi + 1}}}},
    {"three_regional_indicators", {kRi, kRi + 1, kRi + 2}, {{true, {kRi, kRi + 1}}, {false, {kRi + 2}}}},
    {"four_regional_indicators", {kRi, kRi + 1, kRi + 2, kRi + 3}, {{true, {kRi, kRi + 1, kRi + 2, kRi + 3}}}},
    {"tag_base_alone", {kBlackFlag}, {{true, {kBlackFlag}}}},
    {"tag_sequence",
     {kBlackFlag, 0xE0067, 0xE0062, 0xE0073, 0xE0063, 0xE0074, 0xE007F},
     {{true, {kBlackFlag, 0xE0067, 0xE0062, 0xE0073, 0xE0063, 0xE0074, 0xE007F}}}},
    {"tag_sequence_without_term",
     {kBlackFlag, 0xE0067, 0xE0062},
     {{true, {kBlackFlag}}, {false, {0xE0067, 0xE0062}}}},
    {"zwj_sequence", {kGrin, 0x200D, kGrin}, {{true, {kGrin, 0x200D, kGrin}}}},
    {"zwj_after_keycap_base", {U'1', 0x200D, kGrin}, {{true, {U'1', 0x200D, kGrin}}}},
    {"zwj_at_end", {kGrin, 0x200D}, {{true, {kGrin}}, {false, {0x200D}}}},
    {"double_zwj", {kGrin, 0x200D, 0x200D, kGrin}, {{true, {kGrin}}, {false, {0x200D, 0x200D}}, {true, {kGrin}}}},
    {"base_two_modifiers", {kWave, kTone1, kTone2}, {{true, {kWave, kTone1}}, {false, {kTone2}}}},
    {"modifier_alone", {kTone1}, {{false, {kTone1}}}},
    {"modifier_sequence_vs16", {kWave, kTone1, 0xFE0F}, {{true, {kWave, kTone1}}, {false, {0xFE0F}}}},
    {"vs15_then_vs16", {kSmile, 0xFE0E, 0xFE0F}, {{false, {kSmile, 0xFE0E, 0xFE0F}}}},
    {"circle_backslash", {U'1', 0x20E0}, {{true, {U'1', 0x20E0}}}},
    {"outside_every_set", {U'x'}, {{false, U"x"}}},
};

class SegmentText : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentText, GivesExpectedRuns) {
  const SegmentCase& c = GetParam();
  const std::string input = utf8(c.input);
  const std::vector<TextRun> runs = segment_text(input);
  // A fatal check, because the loop indexes the expected runs by the actual count.
  ASSERT_EQ(runs.size(), c.expected.size());
  std::string joined;
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].is_emoji, c.expected[i].emoji) << "run " << i;
    EXPECT_EQ(runs[i].text, utf8(c.expected[i].text)) << "run " << i;
    joined += runs[i].text;
  }
  // The runs must join back to the input byte for byte, so no byte is lost, repeated or reordered.
  EXPECT_EQ(joined, input);
}

// The case name becomes part of the test name, so it must be unique and use only ASCII letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EdgeCases, SegmentText, testing::ValuesIn(kSegmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This plain test can share the suite name because the parameterised cases are registered under
// the EdgeCases/ prefix.
TEST(SegmentText, EmptyTextGivesNoRuns) { EXPECT_TRUE(segment_text("").empty()); }

TEST(ScanEmojiPresentation, OneTokenPerCall) {
  // Two flags in a row are two tokens even though they merge into one run.
  const std::vector<EmojiScanCategory> cats(4, EmojiScanCategory::RegionalIndicator);
  bool is_emoji = false;
  // The scanner reads categories, not characters, and returns a pointer one past the token. With
  // four indicators it stops after two, and a caller continues from there.
  const EmojiScanCategory* end = scan_emoji_presentation(cats.data(), cats.data() + cats.size(), is_emoji);
  EXPECT_EQ(end, cats.data() + 2);
  EXPECT_TRUE(is_emoji);
}

// A code point can belong to several sets, and the first matching rule decides. For example '#' is
// the first member of IS_EMOJI, yet it must come out as KeycapBase and not as TextPresentation.
TEST(EmojiScanCategory, RuleOrderDecidesOverlaps) {
  struct Case {
    char32_t c;
    EmojiScanCategory expected;
  };
  using C = EmojiScanCategory;
  const Case cases[] = {
      {0x200D, C::Zwj},           {0x20E0, C::CombiningEnclosingCircleBackslash},
      {0x20E3, C::CombiningEnclosingKeycap}, {0xFE0E, C::Vs15},
      {0xFE0F, C::Vs16},          {0x1F3F4, C::TagBase},
      {0xE0030, C::TagSequence},  {0xE007A, C::TagSequence},
      {0xE0041, C::Other},        {0xE007F, C::TagTerm},
      {0x261D, C::ModifierBase},  {0x1F44B, C::ModifierBase},
      {0x1F3FB, C::Modifier},     {0x1F1E6, C::RegionalIndicator},
      {0x1F1FF, C::RegionalIndicator}, {U'0', C::KeycapBase},
      {U'#', C::KeycapBase},      {U'*', C::KeycapBase},
      {0x1F600, C::EmojiPresentation}, {0x263A, C::TextPresentation},
      {0x00A9, C::TextPresentation},   {U'a', C::Other},
  };
  for (const Case& c : cases) {
    // The cast is needed because C++20 deletes the stream operator for char32_t on narrow streams.
    EXPECT_EQ(emoji_scan_category(c.c), c.expected) << std::hex << static_cast<uint32_t>(c.c);
  }
}

// Bounds are stored as start and exclusive end in turn, so each step of two adds one range's size.
// The modifier set has the bounds 0x1F3FB and 0x1F400, which gives 5.
uint32_t code_points(const CodePointSet& set) {
  uint32_t n = 0;
  for (size_t i = 0; i < set.bounds().size(); i += 2) n += set.bounds()[i + 1] - set.bounds()[i];
  return n;
}

TEST(EmojiSets, MatchUnicode15) {
  struct Case {
    const char* name;
    const CodePointSet& set;
    size_t ranges;
    uint32_t points;
    char32_t first;
    // Inclusive, unlike the stored bound, hence the + 1 where the two are compared.
    char32_t last;
  };
  const Case cases[] = {
      {"modifier_base", IS_EMOJI_MODIFIER_BASE, 40, 134, 0x261D, 0x1FAF8},
      {"modifier", IS_EMOJI_MODIFIER, 1, 5, 0x1F3FB, 0x1F3FF},
      {"regional_indicator", IS_REGIONAL_INDICATOR, 1, 26, 0x1F1E6, 0x1F1FF},
      {"presentation", IS_EMOJI_PRESENTATION, 81, 1205, 0x231A, 0x1FAF8},
      {"emoji", IS_EMOJI, 151, 1424, 0x0023, 0x1FAF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set.range_count(), c.ranges);
    EXPECT_EQ(code_points(c.set), c.points);
    EXPECT_EQ(c.set.bounds().front(), c.first);
    EXPECT_EQ(c.set.bounds().back(), c.last + 1);
    EXPECT_TRUE(c.set.contains(c.first));
    EXPECT_TRUE(c.set.contains(c.last));
    EXPECT_FALSE(c.set.contains(c.first - 1));
    EXPECT_FALSE(c.set.contains(c.last + 1));
  }
  EXPECT_TRUE(IS_EMOJI.contains(0x1FAE8));
  EXPECT_TRUE(IS_EMOJI_PRESENTATION.contains(0x1FAE8));
  // An edge inside both sets, which the checks on the first and last members do not reach.
  EXPECT_FALSE(IS_EMOJI.contains(0x1FAE9));
  EXPECT_FALSE(IS_EMOJI_PRESENTATION.contains(0x1FAE9));
}

}  // namespace
}  // namespace morvane::text
