// Writes the emoji goldens of the colour tests into the directory given as
// the only argument. Look at every image before committing it.
#include <cstdio>

#include "colour_test_support.hpp"

// Stops at the first failure with status 1, leaving the images already written in place; a wrong
// argument count gives status 2.
int main(int argc, char** argv) {
  using namespace morvane::text::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  std::optional<TestFace> face =
      TestFace::open(std::string(MORVANE_SOURCE_DIR) + "/assets/fonts/NotoColorEmoji-COLRv1.ttf", kGoldenSize);
  if (!face) return 1;
  for (std::size_t i = 0; i < kGoldenEmojiCount; ++i) {
    const std::vector<uint32_t> glyphs = face->shape(kGoldenEmoji[i].text);
    // The golden test makes the same one-glyph demand, so a sequence that the font does not join
    // is refused here.
    if (glyphs.size() != 1) {
      std::fprintf(stderr, "%s shapes to %zu glyphs\n", kGoldenEmoji[i].name, glyphs.size());
      return 1;
    }
    DrawnGlyph drawn = draw_colour_glyph(face->face(), glyphs[0]);
    const std::string path = std::string(argv[1]) + "/" + kGoldenEmoji[i].name + ".png";
    // The result is tested first because the raster is empty unless the glyph was drawn.
    if (drawn.result != GlyphResult::Drawn || !write_png(*drawn.raster, path)) {
      std::fprintf(stderr, "%s failed\n", kGoldenEmoji[i].name);
      return 1;
    }
    std::printf("%s: glyph %u, %dx%d -> %s\n", kGoldenEmoji[i].name, glyphs[0], drawn.raster->width(),
                drawn.raster->height(), path.c_str());
  }
  return 0;
}
