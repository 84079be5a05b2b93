#include "text/emoji.hpp"

#include <algorithm>

#include "text/emoji_sets.hpp"

namespace morvane::text {

namespace {

using Cat = EmojiScanCategory;

bool is_any_emoji(Cat c) {
  return c == Cat::TextPresentation || c == Cat::EmojiPresentation || c == Cat::ModifierBase ||
         c == Cat::KeycapBase || c == Cat::TagBase;
}

// Each matcher returns the length of the longest match of its form at `p`,
// 0 when the form does not match there.
using Ptr = const Cat*;

size_t match_text_presentation(Ptr p, Ptr end) {
  return (end - p >= 2 && is_any_emoji(p[0]) && p[1] == Cat::Vs15) ? 2 : 0;
}

size_t match_presentation_sequence(Ptr p, Ptr end) {
  return (end - p >= 2 && is_any_emoji(p[0]) && p[1] == Cat::Vs16) ? 2 : 0;
}

size_t match_modifier_sequence(Ptr p, Ptr end) {
  return (end - p >= 2 && p[0] == Cat::ModifierBase && p[1] == Cat::Modifier) ? 2 : 0;
}

// A ZWJ element is a presentation sequence, a modifier sequence or a single
// any_emoji. The two-category forms continue differently from the single
// one (never with a joiner right after the first category), so taking the
// longest element never loses a longer sequence.
size_t match_zwj_element(Ptr p, Ptr end) {
  size_t n = std::max(match_presentation_sequence(p, end), match_modifier_sequence(p, end));
  if (n == 0 && p < end && is_any_emoji(p[0])) n = 1;
  return n;
}

size_t match_zwj_sequence(Ptr p, Ptr end) {
  size_t len = match_zwj_element(p, end);
  if (len == 0) return 0;
  size_t best = 0;
  while (p + len < end && p[len] == Cat::Zwj) {
    size_t next = match_zwj_element(p + len + 1, end);
    if (next == 0) break;
    len += 1 + next;
    best = len;
  }
  return best;
}

size_t match_tag_sequence(Ptr p, Ptr end) {
  if (p >= end || p[0] != Cat::TagBase) return 0;
  Ptr q = p + 1;
  while (q < end && *q == Cat::TagSequence) ++q;
  if (q == p + 1 || q == end || *q != Cat::TagTerm) return 0;
  return static_cast<size_t>(q + 1 - p);
}

size_t match_emoji_element(Ptr p, Ptr end) {
  size_t n = 0;
  if (p[0] == Cat::EmojiPresentation || p[0] == Cat::TagBase || p[0] == Cat::ModifierBase) n = 1;
  n = std::max(n, match_presentation_sequence(p, end));
  n = std::max(n, match_modifier_sequence(p, end));
  if (end - p >= 2 && p[0] == Cat::RegionalIndicator && p[1] == Cat::RegionalIndicator) {
    n = std::max<size_t>(n, 2);
  }
  n = std::max(n, match_tag_sequence(p, end));
  if (end - p >= 3 && p[0] == Cat::KeycapBase && p[1] == Cat::Vs16 &&
      p[2] == Cat::CombiningEnclosingKeycap) {
    n = std::max<size_t>(n, 3);
  }
  n = std::max(n, match_zwj_sequence(p, end));
  if (end - p >= 2 && is_any_emoji(p[0]) && p[1] == Cat::CombiningEnclosingCircleBackslash) {
    n = std::max<size_t>(n, 2);
  }
  return n;
}

// Decodes one code point at `i`, advancing `i`. The text comes from the
// protocol decoder, which accepts valid UTF-8 only; a malformed byte is still
// taken as one code point of its own so that no read goes past the end.
char32_t decode_utf8(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1Fu) : n == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3Fu);
  }
  i += n;
  return c;
}

}  // namespace

EmojiScanCategory emoji_scan_category(char32_t c) {
  switch (c) {
    case 0x200D: return Cat::Zwj;
    case 0x20E0: return Cat::CombiningEnclosingCircleBackslash;
    case 0x20E3: return Cat::CombiningEnclosingKeycap;
    case 0xFE0E: return Cat::Vs15;
    case 0xFE0F: return Cat::Vs16;
    case 0x1F3F4: return Cat::TagBase;
    default: break;
  }
  if ((c >= 0xE0030 && c <= 0xE0039) || (c >= 0xE0061 && c <= 0xE007A)) return Cat::TagSequence;
  if (c == 0xE007F) return Cat::TagTerm;
  if (IS_EMOJI_MODIFIER_BASE.contains(c)) return Cat::ModifierBase;
  if (IS_EMOJI_MODIFIER.contains(c)) return Cat::Modifier;
  if (IS_REGIONAL_INDICATOR.contains(c)) return Cat::RegionalIndicator;
  if ((c >= U'0' && c <= U'9') || c == U'#' || c == U'*') return Cat::KeycapBase;
  if (IS_EMOJI_PRESENTATION.contains(c)) return Cat::EmojiPresentation;
  if (IS_EMOJI.contains(c)) return Cat::TextPresentation;
  return Cat::Other;
}

const EmojiScanCategory* scan_emoji_presentation(const EmojiScanCategory* start,
                                                 const EmojiScanCategory* end, bool& is_emoji) {
  // Kinds in priority order; a later kind wins only with a strictly longer
  // match, and a single category (a text token) always matches.
  size_t text_presentation = match_text_presentation(start, end);
  size_t element = match_emoji_element(start, end);
  if (text_presentation > 0 && text_presentation >= element) {
    is_emoji = false;
    return start + text_presentation;
  }
  if (element > 0) {
    is_emoji = true;
    return start + element;
  }
  is_emoji = false;
  return start + 1;
}

std::vector<TextRun> segment_text(std::string_view text) {
  std::vector<EmojiScanCategory> cats;
  std::vector<size_t> offsets;  // byte offset of each code point, plus the end
  cats.reserve(text.size());
  offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    cats.push_back(emoji_scan_category(decode_utf8(text, i)));
  }
  offsets.push_back(text.size());

  std::vector<TextRun> runs;
  const EmojiScanCategory* begin = cats.data();
  const EmojiScanCategory* end = begin + cats.size();
  const EmojiScanCategory* p = begin;
  while (p < end) {
    bool is_emoji = false;
    const EmojiScanCategory* next = scan_emoji_presentation(p, end, is_emoji);
    size_t from = offsets[static_cast<size_t>(p - begin)];
    size_t to = offsets[static_cast<size_t>(next - begin)];
    if (!runs.empty() && runs.back().is_emoji == is_emoji) {
      runs.back().text.append(text.substr(from, to - from));
    } else {
      runs.push_back(TextRun{std::string(text.substr(from, to - from)), is_emoji});
    }
    p = next;
  }
  return runs;
}

}  // namespace morvane::text
