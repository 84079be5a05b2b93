// The fonts built into the executable: static, read-only, valid for the life
// of the process. Any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvane::text {

struct EmbeddedFont {
  std::string_view name;
  std::span<const uint8_t> data;
};

inline constexpr size_t kEmbeddedFontCount = 9;

// In storage order: Roboto Regular, Italic, Bold, Bold Italic, Roboto Mono
// Regular, Italic, Bold, Bold Italic, Noto Color Emoji.
const std::array<EmbeddedFont, kEmbeddedFontCount>& embedded_fonts();

}  // namespace morvane::text
