/*
 * Runs colour fonts from the asset folders through the FreeType, paint graph and raster path,
 * using TestFace and draw_colour_glyph from the support code. Feature and broken fonts check which
 * graphs yield a tree and what is logged, while the emoji font is checked for its size transform,
 * its active size, its golden images and full coverage. The tests share no face: each opens its
 * own at the pixel size it needs. The log level, however, is process-wide, so the test that
 * changes it sets it again before its silent pass.
 */
#include <gtest/gtest.h>

#include <set>

#include "colour_test_support.hpp"
#include "log/log.hpp"

namespace morvane::text {
namespace {

using testing::DrawnGlyph;
using testing::GlyphResult;
using testing::TestFace;

const std::string kTestFonts = std::string(MORVANE_SOURCE_DIR) + "/assets/test-fonts/";
const std::string kEmojiFont = std::string(MORVANE_SOURCE_DIR) + "/assets/fonts/NotoColorEmoji-COLRv1.ttf";

class ColourFont : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no test here has to repeat the COLRv1
    // check.
    if (!MORVANE_FREETYPE_HAS_COLRV1) GTEST_SKIP() << "FreeType without COLRv1; run scripts/setup";
  }
};

TEST_F(ColourFont, FeatureFontConvertsOrGivesNothingAndWarnsOnSkew) {
  std::optional<TestFace> face = TestFace::open(kTestFonts + "test_glyphs-glyf_colr_1.ttf", 64);
  ASSERT_TRUE(face);
  const std::vector<uint32_t> glyphs = face->colour_glyphs();
  ASSERT_GT(glyphs.size(), 100u);
  // The skew message is searched for in captured stderr, so the level has to let warnings through
  // before the first draw.
  log::init("warn", false, nullptr, nullptr);
  int drawn = 0, nothing = 0, skew_warnings = 0, changed_by_text_colour = 0;
  for (uint32_t g : glyphs) {
    ::testing::internal::CaptureStderr();
    DrawnGlyph a = testing::draw_colour_glyph(face->face(), g, Color{255, 0, 0, 255}, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The searched text stops right after 0x because the pointer that follows differs from run to
    // run.
    if (err.find("UNIMPLEMENTED FtPaintSkew { paint: FtOpaquePaint { p: 0x") != std::string::npos) {
      ++skew_warnings;
      EXPECT_EQ(a.result, GlyphResult::NoTree) << "glyph " << g;
    }
    if (a.result == GlyphResult::Drawn) {
      ++drawn;
      // The same glyph is drawn again with blue text instead of red. Only paints that use the
      // foreground colour can differ, and tolerance 0 counts even a one-level change.
      DrawnGlyph b = testing::draw_colour_glyph(face->face(), g, Color{0, 0, 255, 255}, true);
      ASSERT_EQ(b.result, GlyphResult::Drawn);
      const auto diff = testing::compare(*a.raster, *b.raster, 0);
      if (diff && diff->pixels_over_tolerance > 0) ++changed_by_text_colour;
    } else if (a.result == GlyphResult::NoTree) {
      ++nothing;
    }
  }
  log::init("error", false, nullptr, nullptr);
  EXPECT_GT(drawn, 100);
  EXPECT_GE(skew_warnings, 1);
  // Besides the skew graphs, only the two glyphs that name themselves
  // through colour-glyph paints (a cycle) give nothing.
  EXPECT_EQ(nothing, skew_warnings + 2);
  EXPECT_GE(changed_by_text_colour, 1);  // the foreground-colour glyphs
  // With warnings filtered out the skew gives nothing silently.
  for (uint32_t g : glyphs) {
    ::testing::internal::CaptureStderr();
    (void)testing::draw_colour_glyph(face->face(), g, {}, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(ColourFont, CyclicGraphGivesNothing) {
  std::optional<TestFace> face = TestFace::open(kTestFonts + "bad_colrv1.ttf", 64);
  ASSERT_TRUE(face);
  const std::vector<uint32_t> glyphs = face->colour_glyphs();
  ASSERT_FALSE(glyphs.empty());
  int nothing = 0;
  for (uint32_t g : glyphs) {
    if (testing::draw_colour_glyph(face->face(), g, {}, true).result == GlyphResult::NoTree) ++nothing;
  }
  EXPECT_GE(nothing, 1);
}

TEST_F(ColourFont, GlyphPaintLeavesActiveSizeAlone) {
  std::optional<TestFace> face = TestFace::open(kEmojiFont, 48);
  ASSERT_TRUE(face);
  // The pointer is kept as well as the ppem checked below: a draw that activated another FT_Size
  // of equal ppem would pass the second check but fail the first.
  const FT_Size before = face->face()->size;
  const uint32_t g = face->shape("\U0001F600").at(0);
  ASSERT_EQ(testing::draw_colour_glyph(face->face(), g).result, GlyphResult::Drawn);
  EXPECT_EQ(face->face()->size, before);
  EXPECT_EQ(face->face()->size->metrics.y_ppem, 48);
}

TEST_F(ColourFont, RootIsTheSizeTransform) {
  std::optional<TestFace> face = TestFace::open(kEmojiFont, 64);
  ASSERT_TRUE(face);
  const uint32_t g = face->shape("\U0001F600").at(0);
  FT_Palette_Data data;
  FT_Color* colours = nullptr;
  ASSERT_EQ(FT_Palette_Data_Get(face->face(), &data), 0);
  ASSERT_EQ(FT_Palette_Select(face->face(), 0, &colours), 0);
  EXPECT_EQ(data.num_palette_entries, 5867);
  FT_OpaquePaint root{nullptr, 0};
  // Including the root transform makes FreeType put a scale from font units to pixels on top of
  // the glyph's graph. At 64 ppem with a 1024-unit em that is 64 / 1024 = 0.0625 on both axes.
  ASSERT_TRUE(FT_Get_Color_Glyph_Paint(face->face(), g, FT_COLOR_INCLUDE_ROOT_TRANSFORM, &root));
  std::optional<RenderInstruction> tree = render_colour_graph_node(
      face->face(), FtOpaquePaint::from_ft(root), {colours, data.num_palette_entries}, data.num_palette_entries, {});
  ASSERT_TRUE(tree);
  const Transform* m = std::get_if<Transform>(&tree->kind);
  ASSERT_NE(m, nullptr);
  EXPECT_NEAR(m->m11, 64.0f / 1024.0f, 1e-4);
  EXPECT_NEAR(m->m22, 64.0f / 1024.0f, 1e-4);
  ASSERT_EQ(tree->children.size(), 1u);
}

TEST_F(ColourFont, EmojiMatchGoldens) {
  // Tolerance: 3 levels per channel for anti-aliasing differences, none over it.
  constexpr int kTolerance = 3;
  // The size has to be the one the goldens were generated at, or compare() returns nothing for the
  // size mismatch.
  std::optional<TestFace> face = TestFace::open(kEmojiFont, testing::kGoldenSize);
  ASSERT_TRUE(face);
  for (std::size_t i = 0; i < testing::kGoldenEmojiCount; ++i) {
    const auto& e = testing::kGoldenEmoji[i];
    const std::vector<uint32_t> glyphs = face->shape(e.text);
    // A sequence of several code points, such as the two of flag_japan, must join into one glyph,
    // since only glyphs[0] is drawn.
    ASSERT_EQ(glyphs.size(), 1u) << e.name;
    DrawnGlyph drawn = testing::draw_colour_glyph(face->face(), glyphs[0]);
    ASSERT_EQ(drawn.result, GlyphResult::Drawn) << e.name;
    const std::string path = std::string(MORVANE_SOURCE_DIR) + "/tests/colour/golden/" + e.name + ".png";
    std::optional<ColourRaster> golden = testing::read_png(path);
    ASSERT_TRUE(golden) << path;
    const auto diff = testing::compare(*drawn.raster, *golden, kTolerance);
    ASSERT_TRUE(diff) << e.name << ": size differs";
    EXPECT_EQ(diff->pixels_over_tolerance, 0) << e.name << " max diff " << diff->max_channel_diff;
  }
}

TEST_F(ColourFont, EveryEmojiGlyphDraws) {
  std::optional<TestFace> face = TestFace::open(kEmojiFont, 16);
  ASSERT_TRUE(face);
  const std::vector<uint32_t> glyphs = face->colour_glyphs();
  EXPECT_EQ(glyphs.size(), 3719u);
  // Failures are collected so that the message gives their number. It is streamed only when the
  // check fails, so front() is not reached on an empty vector.
  std::vector<uint32_t> failed;
  for (uint32_t g : glyphs) {
    if (testing::draw_colour_glyph(face->face(), g).result != GlyphResult::Drawn) failed.push_back(g);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " glyphs failed, first " << failed.front();
}

}  // namespace
}  // namespace morvane::text
