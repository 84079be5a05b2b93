/*
 * Implements the helpers that the colour tests and the golden generator share. A TestFace owns the
 * FreeType library and face, shapes text to glyph ids and lists the glyphs that have paint graphs;
 * draw_colour_glyph turns one such id into a raster at the face's active size. Rasters then go to
 * PNG and back through cairo, and compare() measures how far two of them differ. Set the pixel
 * size before shaping or drawing, as both work from the face's current size.
 */
#include "colour_test_support.hpp"

#include <cstring>

#include <cairo.h>
#include <hb-ft.h>
#include <hb.h>

#include FT_COLOR_H

namespace morvane::text::testing {

// Each name is also the stem of a PNG file, so a new or renamed entry needs its golden generated
// before the test can pass.
const GoldenEmoji kGoldenEmoji[] = {
    {"grinning_face", "\U0001F600"},
    {"thumbs_up_medium_skin", "\U0001F44D\U0001F3FD"},
    {"flag_japan", "\U0001F1EF\U0001F1F5"},
    {"rainbow_flag", "\U0001F3F3\uFE0F\u200D\U0001F308"},
    {"red_heart", "\u2764\uFE0F"},
    {"face_with_tears_of_joy", "\U0001F602"},
    // Radial gradients under stretching transforms: drawn as ellipses.
    {"fire", "\U0001F525"},
    {"globe_europe_africa", "\U0001F30D"},
    {"birthday_cake", "\U0001F382"},
};
// Counted here because the header declares the array without a bound, where sizeof cannot be used.
const std::size_t kGoldenEmojiCount = sizeof(kGoldenEmoji) / sizeof(kGoldenEmoji[0]);

std::optional<TestFace> TestFace::open(const std::string& path, uint32_t pixel_size) {
  TestFace t;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  // Ownership passes to the TestFace before the face is opened, so the early return below still
  // frees the library. Members are destroyed in reverse order, so the face goes before its
  // library.
  t.library_.reset(library);
  FT_Face face = nullptr;
  if (FT_New_Face(library, path.c_str(), 0, &face) != 0) return std::nullopt;
  t.face_.reset(face);
  t.set_pixel_size(pixel_size);
  return t;
}

// A width of 0 tells FreeType to use the height for both.
void TestFace::set_pixel_size(uint32_t pixel_size) { FT_Set_Pixel_Sizes(face_.get(), 0, pixel_size); }

std::vector<uint32_t> TestFace::shape(const std::string& utf8) const {
  // The HarfBuzz font holds its own reference to the face, which hb_font_destroy drops again.
  hb_font_t* font = hb_ft_font_create_referenced(face_.get());
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, utf8.c_str(), static_cast<int>(utf8.size()), 0, static_cast<int>(utf8.size()));
  // Shaping needs a direction and script, which are guessed from the text itself.
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
  std::vector<uint32_t> glyphs;
  // After shaping, codepoint holds a glyph id and no longer a character. The ids are copied
  // because the info array belongs to the buffer destroyed next.
  for (unsigned i = 0; i < count; ++i) glyphs.push_back(infos[i].codepoint);
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  return glyphs;
}

std::vector<uint32_t> TestFace::colour_glyphs() const {
  std::vector<uint32_t> glyphs;
  for (FT_Long g = 0; g < face_->num_glyphs; ++g) {
    FT_OpaquePaint paint{nullptr, 0};
    // Only whether a paint exists matters here, so the root transform is left out.
    if (FT_Get_Color_Glyph_Paint(face_.get(), static_cast<FT_UInt>(g), FT_COLOR_NO_ROOT_TRANSFORM, &paint)) {
      glyphs.push_back(static_cast<uint32_t>(g));
    }
  }
  return glyphs;
}

// Takes the clip box, palette, root paint and tree in that order; the first one that fails gives
// its own result and leaves the raster empty.
DrawnGlyph draw_colour_glyph(FT_Face face, uint32_t glyph, Color text_colour, bool any_box) {
  DrawnGlyph out;
  FT_ClipBox box;
  if (!FT_Get_Color_Glyph_ClipBox(face, glyph, &box)) {
    if (!any_box) {
      out.result = GlyphResult::NoClipBox;
      return out;
    }
    // Box corners are 26.6 pixels. At 64 ppem em is 4096 and em / 5 is 819, so the box runs from
    // -819 to 3277, exactly 64 pixels high.
    const FT_Pos em = static_cast<FT_Pos>(face->size->metrics.y_ppem) * 64;
    box.bottom_left = {0, -em / 5};
    box.top_left = {0, em - em / 5};
    box.top_right = {em, em - em / 5};
    box.bottom_right = {em, -em / 5};
  }
  FT_Palette_Data data;
  FT_Color* colours = nullptr;
  if (FT_Palette_Data_Get(face, &data) != 0 || FT_Palette_Select(face, 0, &colours) != 0) {
    out.result = GlyphResult::NoPalette;
    return out;
  }
  FT_OpaquePaint root{nullptr, 0};
  if (!FT_Get_Color_Glyph_Paint(face, glyph, FT_COLOR_INCLUDE_ROOT_TRANSFORM, &root)) {
    out.result = GlyphResult::NoPaint;
    return out;
  }
  std::optional<RenderInstruction> tree =
      render_colour_graph_node(face, FtOpaquePaint::from_ft(root), std::span<const FT_Color>(colours, data.num_palette_entries),
                               data.num_palette_entries, text_colour);
  if (!tree) {
    out.result = GlyphResult::NoTree;
    return out;
  }
  const auto px = [](FT_Pos v) { return static_cast<float>(v) * (1.0f / 64.0f); };
  const float width = px(box.bottom_right.x) - px(box.top_left.x);
  const float height = px(box.top_left.y) - px(box.bottom_right.y);
  // The casts drop a fraction of a pixel from the raster size, while rendering still gets the
  // unrounded width and height.
  ColourRaster raster(static_cast<int32_t>(width), static_cast<int32_t>(height));
  // Moves the box's bottom-left corner to the origin: a bottom at -819 gives m32 of about 12.8,
  // which lifts the glyph into the raster.
  Transform start;
  start.m31 = -px(box.bottom_left.x);
  start.m32 = -px(box.bottom_left.y);
  render_instructions(std::move(*tree), start, raster, width, height);
  out.result = GlyphResult::Drawn;
  out.raster = std::move(raster);
  return out;
}

bool write_png(const ColourRaster& raster, const std::string& path) {
  raster.data();
  return cairo_surface_write_to_png(raster.surface(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::optional<ColourRaster> read_png(const std::string& path) {
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  // On failure cairo returns a surface in an error state, not null, so the status is what to test.
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(png);
    return std::nullopt;
  }
  ColourRaster raster(cairo_image_surface_get_width(png), cairo_image_surface_get_height(png));
  cairo_t* cr = cairo_create(raster.surface());
  // SOURCE replaces the pixels, alpha included, instead of blending the image over what the raster
  // holds.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, png, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(png);
  return raster;
}

std::optional<RasterDiff> compare(const ColourRaster& a, const ColourRaster& b, int tolerance) {
  if (a.width() != b.width() || a.height() != b.height()) return std::nullopt;
  RasterDiff diff;
  for (int32_t y = 0; y < a.height(); ++y) {
    for (int32_t x = 0; x < a.width(); ++x) {
      const uint32_t p = a.pixel(x, y);
      const uint32_t q = b.pixel(x, y);
      int worst = 0;
      // Walks the four 8-bit channels. A pixel counts once however many channels are off:
      // differences of 1, 4, 0 and 4 at tolerance 3 add one pixel and a maximum of 4.
      for (int shift = 0; shift < 32; shift += 8) {
        const int d = std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF));
        worst = std::max(worst, d);
      }
      diff.max_channel_diff = std::max(diff.max_channel_diff, worst);
      if (worst > tolerance) ++diff.pixels_over_tolerance;
    }
  }
  return diff;
}

}  // namespace morvane::text::testing
