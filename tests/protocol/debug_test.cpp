// Textual forms used in log lines.
#include <gtest/gtest.h>

#include "morvane/protocol/debug.hpp"

namespace morvane {
namespace {

TEST(DebugForms, Commands) {
  const Color c{1, 2, 3, 255};
  struct Case {
    RenderCommand command;
    const char* text;
  };
  // Different numbers in each field make a swapped pair visible: {1, 2, 3, 4, 5} has to print r as
  // 3, ahead of width 4. The extreme values show that coordinates keep their sign and that the
  // bitmap id and max_width print unsigned at full width.
  const Case cases[] = {
      {Clear{c}, "Clear { color: (1, 2, 3, 255) }"},
      {Rect{-1, 2, 3, 4, c}, "Rect { x: -1, y: 2, width: 3, height: 4, color: (1, 2, 3, 255) }"},
      {RoundedRect{1, 2, 3, 4, 5, c},
       "RoundedRect { x: 1, y: 2, r: 3, width: 4, height: 5, color: (1, 2, 3, 255) }"},
      {RoundedRectLeft{1, 2, 3, 4, 5, c},
       "RoundedRectLeft { x: 1, y: 2, r: 3, width: 4, height: 5, color: (1, 2, 3, 255) }"},
      {RoundedRectRight{1, 2, 3, 4, 5, c},
       "RoundedRectRight { x: 1, y: 2, r: 3, width: 4, height: 5, color: (1, 2, 3, 255) }"},
      {Bitmap{INT64_MIN, 0, 4294967295u},
       "Bitmap { x: -9223372036854775808, y: 0, bitmap: 4294967295 }"},
      {Text{RenderText{10, 20, "Hi", c, 48, FontStyle::BoldItalic, FontFamily::RobotoMono,
                       FontAlignment::Center, 18446744073709551615u}},
       "Text(RenderText { x: 10, y: 20, text: \"Hi\", color: (1, 2, 3, 255), size: 48, "
       "style: BoldItalic, family: RobotoMono, alignment: Center, max_width: "
       "18446744073709551615 })"},
  };
  // The function and the fmt formatter are separate ways in and must give the same text.
  for (const auto& k : cases) {
    EXPECT_EQ(debug_string(k.command), k.text);
    EXPECT_EQ(fmt::format("{}", k.command), k.text);
  }
}

TEST(DebugForms, ListsAndOptionalLists) {
  std::vector<RenderCommand> list = {Clear{{0, 0, 0, 0}}, Bitmap{1, 2, 3}};
  const char* text = "[Clear { color: (0, 0, 0, 0) }, Bitmap { x: 1, y: 2, bitmap: 3 }]";
  EXPECT_EQ(debug_string(list), text);
  EXPECT_EQ(debug_string(std::vector<RenderCommand>{}), "[]");
  EXPECT_EQ(debug_string(std::optional<std::vector<RenderCommand>>(list)),
            std::string("Some(") + text + ")");
  // An absent list prints None, while an empty one prints [], so a log line keeps the two apart.
  EXPECT_EQ(fmt::format("{}", std::optional<std::vector<RenderCommand>>()), "None");
}

TEST(DebugForms, StringsAreQuotedAndEscaped) {
  // Printable characters outside ASCII pass through as they are, without an escape.
  EXPECT_EQ(debug_string(std::string_view("plain é 😀")), "\"plain é 😀\"");
  EXPECT_EQ(debug_string(std::string_view("q\"b\\s")), "\"q\\\"b\\\\s\"");
  EXPECT_EQ(debug_string(std::string_view("\n\r\t")), "\"\\n\\r\\t\"");
  // Control characters without a short escape print as their code point in lower-case hex, with no
  // leading zeros. The five bytes are ESC, three plain characters and DEL.
  EXPECT_EQ(debug_string(std::string_view("\x1b[0m\x7f", 5)), "\"\\u{1b}[0m\\u{7f}\"");
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and be empty.
  EXPECT_EQ(debug_string(std::string_view("\0", 1)), "\"\\0\"");
  // The two bytes decode to one character, U+0085, and the escape shows that code point and not
  // the bytes.
  EXPECT_EQ(debug_string(std::string_view("\xc2\x85")), "\"\\u{85}\"");  // NEL
}

// Only the bare enumerator is printed, without the name of its type.
TEST(DebugForms, EnumerationsByName) {
  EXPECT_EQ(fmt::format("{}", Error::NoSuchDevice), "NoSuchDevice");
  EXPECT_EQ(fmt::format("{}", Error::MetalError), "MetalError");
  EXPECT_EQ(fmt::format("{}", Error::InternalError), "InternalError");
  EXPECT_EQ(fmt::format("{}", FontStyle::Normal), "Normal");
  EXPECT_EQ(fmt::format("{}", FontFamily::Roboto), "Roboto");
  EXPECT_EQ(fmt::format("{}", FontAlignment::Fit), "Fit");
  EXPECT_EQ(fmt::format("{}", VideoFormat::Format1080p5994a), "Format1080p5994a");
}

}  // namespace
}  // namespace morvane
