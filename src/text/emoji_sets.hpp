// The five emoji code-point sets of Unicode 15.0 (emoji-data.txt, plus the
// regional indicators). Read-only tables generated at build time; safe to
// read from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace morvane::text {

// A set of code points stored as sorted range boundaries: each range is its
// first code point followed by the code point one past its last.
class CodePointSet {
 public:
  constexpr explicit CodePointSet(std::span<const char32_t> bounds) : bounds_(bounds) {}

  // Bisection: a code point is inside when an odd number of boundaries lie
  // at or below it.
  constexpr bool contains(char32_t c) const {
    auto it = std::upper_bound(bounds_.begin(), bounds_.end(), c);
    return (static_cast<size_t>(it - bounds_.begin()) & 1u) != 0;
  }
  constexpr size_t range_count() const { return bounds_.size() / 2; }
  constexpr std::span<const char32_t> bounds() const { return bounds_; }

 private:
  std::span<const char32_t> bounds_;
};

extern const CodePointSet IS_EMOJI_MODIFIER_BASE;
extern const CodePointSet IS_EMOJI_MODIFIER;
extern const CodePointSet IS_REGIONAL_INDICATOR;
extern const CodePointSet IS_EMOJI_PRESENTATION;
extern const CodePointSet IS_EMOJI;

}  // namespace morvane::text
