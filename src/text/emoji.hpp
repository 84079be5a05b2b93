// Splitting a text into runs drawn with the colour emoji font and runs drawn
// with the text font (emoji presentation sequences of Unicode Emoji 15.0).
// Pure functions over read-only tables: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <hb.h>

namespace morvane::text {

// Category of one code point for the scanner; only these values occur.
enum class EmojiScanCategory : uint8_t {
  TextPresentation = 1,
  EmojiPresentation = 2,
  ModifierBase = 3,
  Modifier = 4,
  RegionalIndicator = 6,
  KeycapBase = 7,
  CombiningEnclosingKeycap = 8,
  CombiningEnclosingCircleBackslash = 9,
  Zwj = 10,
  Vs15 = 11,
  Vs16 = 12,
  TagBase = 13,
  TagSequence = 14,
  TagTerm = 15,
  Other = 255,
};

struct TextRun {
  std::string text;  // UTF-8 bytes of the run, as they were in the input
  bool is_emoji = false;
  // Empty when made; the measuring pass fills it and the drawing pass reuses it.
  hb_segment_properties_t segment_properties = HB_SEGMENT_PROPERTIES_DEFAULT;
};

EmojiScanCategory emoji_scan_category(char32_t c);

// Scans the one token that begins at `start` (start < end): the longest
// match among a text presentation sequence, an emoji element and a single
// category, earlier kinds winning ties. Returns the end of the token (always
// past `start`) and sets `is_emoji` for an emoji token.
const EmojiScanCategory* scan_emoji_presentation(const EmojiScanCategory* start,
                                                 const EmojiScanCategory* end, bool& is_emoji);

// Alternating emoji and text runs that together hold every byte of `text` in
// order; empty for an empty text. `text` must be valid UTF-8.
std::vector<TextRun> segment_text(std::string_view text);

}  // namespace morvane::text
