/*
 * Turns pairs of start and end symbols into named byte spans, one per font, in a table built on
 * the first call and shared by later ones. The font bytes are not copied: each span points
 * straight at the embedded data. Callers find fonts by position, so the order of the rows is part
 * of the contract.
 */
#include "text/embedded_fonts.hpp"

// Declared as arrays because the symbol's address is itself the start of the data; a pointer
// declaration would read the first font bytes as an address. C linkage keeps the names unmangled.
#define MORVANE_DECLARE_FONT(sym)   \
  extern "C" const uint8_t sym##_start[]; \
  extern "C" const uint8_t sym##_end[];
MORVANE_DECLARE_FONT(morvane_font_roboto_regular)
MORVANE_DECLARE_FONT(morvane_font_roboto_italic)
MORVANE_DECLARE_FONT(morvane_font_roboto_bold)
MORVANE_DECLARE_FONT(morvane_font_roboto_bold_italic)
MORVANE_DECLARE_FONT(morvane_font_roboto_mono_regular)
MORVANE_DECLARE_FONT(morvane_font_roboto_mono_italic)
MORVANE_DECLARE_FONT(morvane_font_roboto_mono_bold)
MORVANE_DECLARE_FONT(morvane_font_roboto_mono_bold_italic)
MORVANE_DECLARE_FONT(morvane_font_noto_color_emoji)
#undef MORVANE_DECLARE_FONT

namespace morvane::text {

namespace {
std::span<const uint8_t> block(const uint8_t* start, const uint8_t* end) {
  return {start, static_cast<size_t>(end - start)};
}
}  // namespace

#define MORVANE_FONT_BLOCK(sym) block(sym##_start, sym##_end)

const std::array<EmbeddedFont, kEmbeddedFontCount>& embedded_fonts() {
  // Initialised once even when threads race to the first call. Fewer rows than the count would
  // still compile, leaving empty entries at the end.
  static const std::array<EmbeddedFont, kEmbeddedFontCount> fonts = {{
      {"Roboto Regular", MORVANE_FONT_BLOCK(morvane_font_roboto_regular)},
      {"Roboto Italic", MORVANE_FONT_BLOCK(morvane_font_roboto_italic)},
      {"Roboto Bold", MORVANE_FONT_BLOCK(morvane_font_roboto_bold)},
      {"Roboto Bold Italic", MORVANE_FONT_BLOCK(morvane_font_roboto_bold_italic)},
      {"Roboto Mono Regular", MORVANE_FONT_BLOCK(morvane_font_roboto_mono_regular)},
      {"Roboto Mono Italic", MORVANE_FONT_BLOCK(morvane_font_roboto_mono_italic)},
      {"Roboto Mono Bold", MORVANE_FONT_BLOCK(morvane_font_roboto_mono_bold)},
      {"Roboto Mono Bold Italic", MORVANE_FONT_BLOCK(morvane_font_roboto_mono_bold_italic)},
      {"Noto Color Emoji", MORVANE_FONT_BLOCK(morvane_font_noto_color_emoji)},
  }};
  return fonts;
}

}  // namespace morvane::text
