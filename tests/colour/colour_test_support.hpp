// Test and benchmark helpers: open a font file with the COLRv1 FreeType,
// shape a string with HarfBuzz, and draw one colour glyph the way the text
// renderer's colour path does (clip box, palette 0, root paint with the root
// transform, raster from the clip box, start transform at its bottom-left).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/colour_raster.hpp"

namespace morvane::text::testing {

struct FtLibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FtFaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// One library and one face of a file; faces at `pixel_size` after open().
class TestFace {
 public:
  // Returns nothing when the file cannot be opened.
  static std::optional<TestFace> open(const std::string& path, uint32_t pixel_size);
  FT_Face face() const { return face_.get(); }
  void set_pixel_size(uint32_t pixel_size);
  // Glyph ids of `utf8` shaped with HarfBuzz on this face at its size.
  std::vector<uint32_t> shape(const std::string& utf8) const;
  // Every glyph id with a COLRv1 paint graph.
  std::vector<uint32_t> colour_glyphs() const;

 private:
  std::unique_ptr<FT_LibraryRec_, FtLibraryDeleter> library_;
  std::unique_ptr<FT_FaceRec_, FtFaceDeleter> face_;
};

enum class GlyphResult { Drawn, NoClipBox, NoPalette, NoPaint, NoTree };

struct DrawnGlyph {
  GlyphResult result = GlyphResult::NoTree;
  std::optional<ColourRaster> raster;
};

// Draws glyph `glyph` of `face` at the face's current size. A glyph without
// a clip box is skipped, as the text renderer does, unless `any_box` asks for
// a stand-in box of one em (a fifth of it below the baseline).
DrawnGlyph draw_colour_glyph(FT_Face face, uint32_t glyph, Color text_colour = Color{0, 0, 0, 255},
                             bool any_box = false);

// Writes a raster as PNG / reads one back as a raster (nothing on failure).
bool write_png(const ColourRaster& raster, const std::string& path);
std::optional<ColourRaster> read_png(const std::string& path);

// Largest per-channel difference between two rasters of one size, and the
// number of pixels differing by more than `tolerance`; nothing when sizes differ.
struct RasterDiff {
  int max_channel_diff = 0;
  int pixels_over_tolerance = 0;
};
std::optional<RasterDiff> compare(const ColourRaster& a, const ColourRaster& b, int tolerance);

// The emoji sequences with goldens: file stem and UTF-8 text.
struct GoldenEmoji {
  const char* name;
  const char* text;
};
extern const GoldenEmoji kGoldenEmoji[];
extern const std::size_t kGoldenEmojiCount;
inline constexpr uint32_t kGoldenSize = 64;

}  // namespace morvane::text::testing
