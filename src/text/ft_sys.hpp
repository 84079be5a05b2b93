// The program's declarations of FreeType's colour-glyph records, with
// FreeType's own layouts (checked below against the headers), so the colour
// code can name them without FreeType's typedef spellings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H

#include <fmt/format.h>

namespace morvane::text {

// FreeType's handle of one paint. `p` points into the face's COLR data and is
// opaque here; insert_root_transform is 1 when FreeType is to put the root
// transform in front of the paint.
struct FtOpaquePaint {
  FT_Byte* p = nullptr;
  FT_Bool insert_root_transform = 0;

  static FtOpaquePaint from_ft(const FT_OpaquePaint& paint) { return {paint.p, paint.insert_root_transform}; }
  FT_OpaquePaint to_ft() const { return FT_OpaquePaint{p, insert_root_transform}; }
};

// FreeType's skew paint; angles and centre are the raw 16.16 values.
struct FtPaintSkew {
  FtOpaquePaint paint;
  FT_Fixed x_skew_angle = 0;
  FT_Fixed y_skew_angle = 0;
  FT_Fixed center_x = 0;
  FT_Fixed center_y = 0;

  static FtPaintSkew from_ft(const FT_PaintSkew& skew) {
    return {FtOpaquePaint::from_ft(skew.paint), skew.x_skew_angle, skew.y_skew_angle, skew.center_x,
            skew.center_y};
  }
};

static_assert(sizeof(FtOpaquePaint) == sizeof(FT_OpaquePaint));
static_assert(offsetof(FtOpaquePaint, p) == offsetof(FT_OpaquePaint, p));
static_assert(offsetof(FtOpaquePaint, insert_root_transform) == offsetof(FT_OpaquePaint, insert_root_transform));
static_assert(sizeof(FtPaintSkew) == sizeof(FT_PaintSkew));
static_assert(offsetof(FtPaintSkew, x_skew_angle) == offsetof(FT_PaintSkew, x_skew_angle));
static_assert(offsetof(FtPaintSkew, center_y) == offsetof(FT_PaintSkew, center_y));

// Debug forms, e.g. "FtOpaquePaint { p: 0x5581..., insert_root_transform: 0 }".
inline std::string debug_form(const FtOpaquePaint& paint) {
  return fmt::format("FtOpaquePaint {{ p: {}, insert_root_transform: {} }}", static_cast<const void*>(paint.p),
                     static_cast<unsigned>(paint.insert_root_transform));
}

inline std::string debug_form(const FtPaintSkew& skew) {
  return fmt::format(
      "FtPaintSkew {{ paint: {}, x_skew_angle: {}, y_skew_angle: {}, center_x: {}, center_y: {} }}",
      debug_form(skew.paint), static_cast<int64_t>(skew.x_skew_angle), static_cast<int64_t>(skew.y_skew_angle),
      static_cast<int64_t>(skew.center_x), static_cast<int64_t>(skew.center_y));
}

// A colour stop's offset as a fraction of the gradient. FreeType 2.12 stores
// it as F2Dot14; later releases widened it to 16.16. Chosen by the field's type.
inline float colour_stop_position(const FT_ColorStop& stop) {
  if constexpr (std::is_same_v<decltype(stop.stop_offset), FT_F2Dot14>) {
    return static_cast<float>(static_cast<double>(stop.stop_offset)) * 0x1p-14f;
  } else {
    return static_cast<float>(static_cast<double>(stop.stop_offset)) * 0x1p-16f;
  }
}

// Names a FreeType error for fatal messages.
inline std::string ft_error_name(FT_Error error) {
  const char* text = FT_Error_String(error);
  if (text != nullptr) return fmt::format("FreeType error {:#04x} ({})", error, text);
  return fmt::format("FreeType error {:#04x}", error);
}

}  // namespace morvane::text
