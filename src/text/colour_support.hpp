// Whether the FreeType this process loaded can draw colour glyphs. A build
// with its COLRv1 calls switched off (Debian's own libfreetype6) answers none
// of them, and every emoji would vanish without a word; the server says so
// once at start-up.
#pragma once

#include <optional>
#include <string>

namespace morvane::text {

// Asks the loaded FreeType for the paint graph of a known glyph of the
// embedded emoji font. Nothing when it answers; else what is wrong, naming
// the library's version and file.
std::optional<std::string> colour_glyph_problem();

}  // namespace morvane::text
