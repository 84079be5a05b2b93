/*
 * Starts a temporary FreeType instance, opens the embedded emoji font from memory and asks for one
 * glyph's paint graph, so the answer comes from the library in use at run time, not from the
 * headers. Each failure it checks for becomes a message instead of ending the process. The version
 * and file are gathered before the font is opened because both later messages quote them.
 */
#include "text/colour_support.hpp"

#include <dlfcn.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H
#include <fmt/format.h>

#include "text/embedded_fonts.hpp"
#include "text/ft_sys.hpp"

namespace morvane::text {
namespace {

// U+1F600 GRINNING FACE: a COLRv1 paint graph in every Noto Color Emoji.
constexpr FT_ULong kProbeCodePoint = 0x1F600;

// The file the FreeType calls come from, or a placeholder when unknown.
std::string loaded_library_file() {
  Dl_info info{};
  // dladdr looks up which loaded object contains an address and returns 0 when it finds none. The
  // address is that of the very call being probed.
  if (dladdr(reinterpret_cast<void*>(&FT_Get_Color_Glyph_Paint), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return "an unknown file";
}

}  // namespace

std::optional<std::string> colour_glyph_problem() {
  FT_Library library = nullptr;
  if (FT_Error error = FT_Init_FreeType(&library); error != 0) {
    return fmt::format("FreeType could not be started to check colour glyphs: {}", ft_error_name(error));
  }
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(library, &major, &minor, &patch);
  const std::string which = fmt::format("FreeType {}.{}.{} from {}", major, minor, patch, loaded_library_file());

  // The emoji font is last in storage order; a font stored after it would be probed in its place.
  const EmbeddedFont& emoji = embedded_fonts().back();
  FT_Face face = nullptr;
  std::optional<std::string> problem;
  if (FT_Error error = FT_New_Memory_Face(library, emoji.data.data(), static_cast<FT_Long>(emoji.data.size()), 0,
                                          &face);
      error != 0) {
    problem = fmt::format("{} cannot open the emoji font: {}", which, ft_error_name(error));
  } else {
    FT_OpaquePaint paint{nullptr, 0};
    const FT_UInt glyph = FT_Get_Char_Index(face, kProbeCodePoint);
    // Index 0 means the font maps no glyph to the code point; that gets the same report as a
    // missing paint.
    if (glyph == 0 || !FT_Get_Color_Glyph_Paint(face, glyph, FT_COLOR_INCLUDE_ROOT_TRANSFORM, &paint)) {
      problem = fmt::format("{} cannot draw colour glyphs (it answers no COLRv1 paint): emoji will not be drawn",
                            which);
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return problem;
}

}  // namespace morvane::text
