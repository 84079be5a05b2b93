/*
 * Checks how command-line text becomes descriptor numbers, first one string at a time through
 * parse_u32 and then whole lists through parse_arguments. Both return a result holding either the
 * value or an error text, and the tests compare that text exactly. The list tests build on the
 * number rules: a bad number gives the same message there, and it takes precedence over a wrong
 * argument count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/startup.hpp"

namespace morvane {
namespace {

struct NumberCase {
  const char* text;
  std::optional<uint32_t> value;  // nullopt: invalid
  // Left empty for valid numbers, where it is not compared.
  const char* error = "";
};

// One leading plus and any number of leading zeros are accepted, so "+0004294967295" still fits. A
// minus is refused even for zero, and so are blanks and a hexadecimal prefix.
TEST(ParseU32, FollowsTheArgumentRules) {
  const NumberCase cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"+0004294967295", 4294967295u},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" 7", std::nullopt, "invalid digit found in string"},
      {"7 ", std::nullopt, "invalid digit found in string"},
      {"++7", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"\xd9\xa3", std::nullopt, "invalid digit found in string"},  // Arabic-Indic three
  };
  for (const auto& c : cases) {
    auto r = parse_u32(c.text);
    if (c.value) {
      // The assertion stops the test before a failed result is dereferenced.
      ASSERT_TRUE(r.ok()) << '"' << c.text << "\": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << '"' << c.text << '"';
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Taking a vector by value lets the tests write the arguments as a braced list, including an empty
// one.
Result<Arguments, std::string> parse(std::vector<const char*> args) {
  return parse_arguments(args);
}

TEST(ParseArguments, TakesFourPipesAndAnOptionalCardIndex) {
  auto four = parse({"3", "4", "5", "6"});
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(four->timecode_pipe, 3u);
  EXPECT_EQ(four->reply_pipe, 4u);
  EXPECT_EQ(four->command_pipe, 5u);
  EXPECT_EQ(four->ack_pipe, 6u);
  EXPECT_FALSE(four->card_index.has_value());

  auto five = parse({"3", "4", "5", "6", "+0"});
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->card_index, 0u);

  // Arguments after the fifth must be valid numbers but do not change the card index.
  auto more = parse({"3", "4", "5", "6", "1", "4294967295", "007"});
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->card_index, 1u);
}

TEST(ParseArguments, RejectsAnyInvalidArgumentEvenAfterTheFifth) {
  EXPECT_EQ(parse({"3", "4", "5", "6", "1", "x"}).error(), "invalid digit found in string");
  // An empty second argument is reported as such, although the list has the right length.
  EXPECT_EQ(parse({"3", "", "5", "6"}).error(), "cannot parse integer from empty string");
  // The first invalid argument is reported, even with fewer than four.
  EXPECT_EQ(parse({"-1"}).error(), "invalid digit found in string");
}

TEST(ParseArguments, RejectsFewerThanFour) {
  EXPECT_EQ(parse({}).error(),
            "expected the timecode, reply, command and acknowledgement pipe descriptors, got 0 "
            "arguments");
  // The message carries the actual count, here 3.
  EXPECT_EQ(parse({"3", "4", "5"}).error(),
            "expected the timecode, reply, command and acknowledgement pipe descriptors, got 3 "
            "arguments");
}

}  // namespace
}  // namespace morvane
