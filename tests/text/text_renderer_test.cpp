// The text renderer on real fonts, drawing into the recording GPU stand-in:
// what it draws, where, from which glyph bitmaps, and what it caches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_COLOR_H
#include <hb-ft.h>
#include <hb.h>

#include "gpu/shader_types.hpp"
#include "recording_gpu.hpp"
#include "text/embedded_fonts.hpp"
#include "text/text_renderer.hpp"

namespace morvane::text {
namespace {

using testing::Draw;
using testing::RecordingBuffer;
using testing::RecordingDevice;
using testing::RecordingEncoder;
using testing::RecordingTexture;

// An independent FreeType and HarfBuzz set-up on one embedded font, to say
// what the renderer should have drawn.
class Reference {
 public:
  // Two units meet here: the advance and offset are already in pixels, while the bearings stay in
  // FreeType's 26.6 fixed point, so that each test can divide them by 64 in the way it needs. The
  // bitmap holds pitch x rows bytes, row padding included if there is any.
  struct Glyph {
    uint32_t id = 0;
    float x_advance = 0;
    float x_offset = 0;
    FT_Pos bearing_x = 0;
    FT_Pos bearing_y = 0;
    unsigned rows = 0;
    int pitch = 0;
    std::vector<uint8_t> bitmap;
  };

  // A width of 0 makes FreeType use the height both ways. The HarfBuzz font is created after the
  // size is set because it takes its scale from the face at that moment. The memory face reads the
  // embedded block in place, so the block must outlive this object.
  Reference(size_t stored_index, uint32_t width, uint32_t height) {
    FT_Init_FreeType(&library_);
    const auto& block = embedded_fonts()[stored_index];
    FT_New_Memory_Face(library_, block.data.data(), static_cast<FT_Long>(block.data.size()), 0, &face_);
    FT_Set_Pixel_Sizes(face_, width, height);
    font_ = hb_ft_font_create(face_, nullptr);
  }
  // Taken down in reverse order of creation: the HarfBuzz font was made without a reference of its
  // own on the face, and the face belongs to the library.
  ~Reference() {
    hb_font_destroy(font_);
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }

  // Shapes the whole string as one run, then loads and renders each resulting glyph at the face's
  // current size. Glyphs without ink stay in the result with zero rows, so callers can still add
  // up their advances.
  std::vector<Glyph> shape(const std::string& text) {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    // Fills in direction, script and language from the text itself; hb_shape needs a direction to
    // be set.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font_, buffer, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
    std::vector<Glyph> out;
    for (unsigned i = 0; i < n; ++i) {
      Glyph g;
      // After shaping, the codepoint field holds a glyph index of the font, no longer a Unicode
      // value; 0 means the font lacks the character.
      g.id = infos[i].codepoint;
      // HarfBuzz positions from an FT face are 26.6 as well: 1664 becomes 26.0 pixels, and a
      // fraction such as 1680 / 64 = 26.25 is kept.
      g.x_advance = static_cast<float>(pos[i].x_advance) / 64.0f;
      g.x_offset = static_cast<float>(pos[i].x_offset) / 64.0f;
      FT_Load_Glyph(face_, g.id, FT_LOAD_DEFAULT);
      g.bearing_x = face_->glyph->metrics.horiBearingX;
      g.bearing_y = face_->glyph->metrics.horiBearingY;
      FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL);
      g.rows = face_->glyph->bitmap.rows;
      g.pitch = face_->glyph->bitmap.pitch;
      // Copied out because the face has a single glyph slot, which the next FT_Load_Glyph
      // overwrites. With zero rows the range is empty and so is the vector.
      g.bitmap.assign(face_->glyph->bitmap.buffer,
                      face_->glyph->bitmap.buffer + static_cast<size_t>(g.pitch) * g.rows);
      out.push_back(std::move(g));
    }
    hb_buffer_destroy(buffer);
    return out;
  }

  // The glyph's colour clip box at the face's size (26.6), if it has one.
  std::optional<FT_ClipBox> clip_box(uint32_t glyph) const {
    // FreeType returns a true value when it finds a box, unlike its usual error codes where 0
    // means success, hence the test against 0.
    FT_ClipBox box;
    if (FT_Get_Color_Glyph_ClipBox(face_, glyph, &box) == 0) return std::nullopt;
    return box;
  }

  // The measured width as the renderer measures it: the run's advances summed
  // in f32, raised to a whole number.
  float measure(const std::string& text) {
    // Summing as float before rounding up matters: two advances of 20.4 measure 41, whereas
    // rounding each one first would give 42.
    float w = 0;
    for (const Glyph& g : shape(text)) w += g.x_advance;
    return std::ceil(w);
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  hb_font_t* font_ = nullptr;
};

// An index into embedded_fonts(). The emoji tests further down pass 8 for the colour font in the
// same way.
constexpr size_t kStoredRobotoRegular = 0;

// A command with its pen origin at x 100 and its baseline at y 200. The 1000 px width leaves short
// words unsqueezed at the default size; tests with long text or large sizes must set max_width
// themselves if they want the natural size.
RenderText command(std::string text, uint64_t size = 48) {
  RenderText t;
  t.x = 100;
  t.y = 200;
  t.text = std::move(text);
  t.color = {255, 128, 0, 255};
  t.size = size;
  t.max_width = 1000;
  return t;
}

// GoogleTest builds a new fixture for each test, so caches, counters and the device's texture
// count start afresh. Inside one test they accumulate over successive draws until something resets
// them.
class TextRendererTest : public ::testing::Test {
 protected:
  TextRendererTest()
      : state(testing::recording_render_state()),
        device(static_cast<RecordingDevice&>(*state.device)),
        renderer(TextRenderer::create(*state.device)) {}

  // Reads the n-th record back from the raw bytes the renderer wrote. Records are 32 bytes apart,
  // a rectangle and a colour of four floats each, so record 2 starts at byte 64.
  shader::TexturedRect mono_record(size_t n) const {
    shader::TexturedRect r;
    std::memcpy(&r, static_cast<const uint8_t*>(renderer.mono_instance_buffer->contents()) + 32 * n, sizeof r);
    return r;
  }
  // Records into the shared encoder, whose draw list grows with each call. Tests that draw more
  // than once clear it themselves when they look at the list.
  void draw(const RenderText& t) { renderer.render_text(t, encoder, state); }

  // Must stay declared before device and renderer: members are initialised in declaration order,
  // and both of those use state.device.
  RenderState state;
  RecordingDevice& device;
  TextRenderer renderer;
  RecordingEncoder encoder;
};

TEST_F(TextRendererTest, BuildsBuffersAndTableOrder) {
  // Room for 1000 records in each buffer: 1000 x 32 bytes for letters, 1000 x 16 for colour
  // glyphs, which carry a rectangle and no colour.
  EXPECT_EQ(renderer.mono_instance_buffer->length(), 32000u);
  EXPECT_EQ(renderer.colour_instance_buffer->length(), 16000u);
  EXPECT_EQ(device.last_buffer_options, 16u);
  ASSERT_EQ(renderer.fonts.size(), 9u);

  struct Case {
    FontFamily family;
    FontStyle style;
    size_t index;
    const char* family_name;
    const char* style_name;
  };
  const Case cases[] = {
      {FontFamily::Roboto, FontStyle::Normal, 0, "Roboto", "Regular"},
      {FontFamily::Roboto, FontStyle::Bold, 1, "Roboto", "Bold"},
      {FontFamily::Roboto, FontStyle::Italic, 2, "Roboto", "Italic"},
      {FontFamily::Roboto, FontStyle::BoldItalic, 3, "Roboto", "Bold Italic"},
      {FontFamily::RobotoMono, FontStyle::Normal, 4, "Roboto Mono", "Regular"},
      {FontFamily::RobotoMono, FontStyle::Bold, 5, "Roboto Mono", "Bold"},
      {FontFamily::RobotoMono, FontStyle::Italic, 6, "Roboto Mono", "Italic"},
      {FontFamily::RobotoMono, FontStyle::BoldItalic, 7, "Roboto Mono", "Bold Italic"},
  };
  for (const Case& c : cases) {
    // The order is four styles per family, so Roboto Mono Italic is 4 + 2 = 6. The names read from
    // the opened face then prove that the right font file sits at that index.
    EXPECT_EQ(font_index(c.family, c.style), c.index);
    const FT_Face face = renderer.fonts[c.index].face.get();
    EXPECT_STREQ(face->family_name, c.family_name) << c.index;
    EXPECT_STREQ(face->style_name, c.style_name) << c.index;
    EXPECT_EQ(face->face_flags & FT_FACE_FLAG_COLOR, 0) << c.index;
  }
  const FT_Face emoji = renderer.fonts[kEmojiFontIndex].face.get();
  EXPECT_STREQ(emoji->family_name, "Noto Color Emoji");
  // No fixed bitmap sizes means the emoji font is scalable, which the tests with arbitrary and
  // fitted emoji sizes depend on.
  EXPECT_EQ(emoji->num_fixed_sizes, 0);
  EXPECT_NE(emoji->face_flags & FT_FACE_FLAG_COLOR, 0);
  // Opened on the embedded blocks themselves, not on copies.
  EXPECT_EQ(static_cast<const void*>(emoji->stream->base), embedded_fonts()[8].data.data());
}

TEST_F(TextRendererTest, WordDrawsItsOwnGlyphBitmapsAtThePen) {
  draw(command("Hif"));
  Reference ref(kStoredRobotoRegular, 0, 48);
  const std::vector<Reference::Glyph> glyphs = ref.shape("Hif");
  ASSERT_EQ(encoder.draws.size(), glyphs.size());
  ASSERT_EQ(renderer.mono_instance_count, glyphs.size());
  // Follows the pen as the renderer should: it starts at the command's x and gains the unrounded
  // advance after each glyph, so an error in one advance shows up in the glyphs after it.
  float pen = 100;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    SCOPED_TRACE(i);
    const Reference::Glyph& g = glyphs[i];
    const Draw& d = encoder.draws[i];
    EXPECT_EQ(d.pipeline, state.textured_rect_pipeline.get());
    EXPECT_EQ(d.buffer, renderer.mono_instance_buffer.get());
    EXPECT_EQ(d.buffer_offset, 32 * i);
    EXPECT_EQ(d.buffer_index, 0u);
    EXPECT_EQ(d.type, gpu::PrimitiveType::Triangle);
    EXPECT_EQ(d.vertex_start, 0u);
    EXPECT_EQ(d.vertex_count, 6u);
    EXPECT_EQ(d.instance_count, 1u);

    const auto& texture = static_cast<const RecordingTexture&>(*d.texture);
    EXPECT_EQ(texture.pixel_format(), gpu::PixelFormat::A8Unorm);
    // The texture is as wide as the bitmap's pitch, so the bytes can be compared as one block
    // without skipping padding.
    EXPECT_EQ(texture.width(), static_cast<uint64_t>(g.pitch));
    EXPECT_EQ(texture.height(), g.rows);
    EXPECT_EQ(texture.bytes, g.bitmap);

    const shader::TexturedRect r = mono_record(i);
    // The bearing is divided as an integer, dropping the fraction towards zero: 100 / 64 gives 1
    // and -100 / 64 gives -1. The pen and the offset keep their fractions.
    EXPECT_FLOAT_EQ(r.rect.x, pen + g.x_offset + static_cast<float>(g.bearing_x / 64));
    // The y axis points down while the bearing is measured up from the baseline: a bearing of 2240
    // is 35 pixels, so the top edge lies at 200 - 35 = 165.
    EXPECT_FLOAT_EQ(r.rect.y, 200.0f - static_cast<float>(g.bearing_y / 64));
    EXPECT_FLOAT_EQ(r.rect.w, static_cast<float>(g.pitch));
    EXPECT_FLOAT_EQ(r.rect.h, static_cast<float>(g.rows));
    EXPECT_FLOAT_EQ(r.color.r, 1.0f);
    EXPECT_FLOAT_EQ(r.color.g, 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(r.color.b, 0.0f);
    EXPECT_FLOAT_EQ(r.color.a, 1.0f);
    pen += g.x_advance;
  }
  const auto& buffer = static_cast<const RecordingBuffer&>(*renderer.mono_instance_buffer);
  // One modified range per glyph, covering just that glyph's 32 bytes instead of the whole buffer.
  ASSERT_EQ(buffer.modified.size(), glyphs.size());
  EXPECT_EQ(buffer.modified[1].offset, 32u);
  EXPECT_EQ(buffer.modified[1].length, 32u);
}

TEST_F(TextRendererTest, SpaceAndMissingGlyphStillAdvanceThePen) {
  // A space has no ink; U+4E00 is not in Roboto and shapes to glyph 0.
  const std::string text = "a \xE4\xB8\x80" "b";
  draw(command(text));
  Reference ref(kStoredRobotoRegular, 0, 48);
  const std::vector<Reference::Glyph> glyphs = ref.shape(text);
  ASSERT_EQ(glyphs.size(), 4u);
  EXPECT_EQ(glyphs[2].id, 0u);
  EXPECT_GT(glyphs[1].x_advance, 0.0f);
  size_t inked = 0;
  // Glyph 0 may have ink of its own, so the expected number of draws is counted from the reference
  // and not written down as a constant.
  for (const auto& g : glyphs) inked += g.rows > 0 ? 1 : 0;
  ASSERT_EQ(encoder.draws.size(), inked);
  // Records are written for inked glyphs alone, so the letter b, fourth in the text, is found at
  // inked - 1. Its x is right only if both the space and the missing glyph moved the pen.
  const shader::TexturedRect last = mono_record(inked - 1);
  const float pen = 100 + glyphs[0].x_advance + glyphs[1].x_advance + glyphs[2].x_advance;
  EXPECT_FLOAT_EQ(last.rect.x, pen + static_cast<float>(glyphs[3].bearing_x / 64));
  // The space was never cached: glyphs without ink are not.
  EXPECT_EQ(renderer.mono_glyph_cache.size(), inked);
}

TEST_F(TextRendererTest, EmptyTextDrawsNothingButSetsSizes) {
  for (FontAlignment alignment : {FontAlignment::Left, FontAlignment::Fit}) {
    RenderText t = command("", 37);
    t.alignment = alignment;
    draw(t);
    EXPECT_TRUE(encoder.draws.empty());
    EXPECT_EQ(renderer.mono_instance_count, 0u);
    EXPECT_EQ(renderer.colour_instance_count, 0u);
  }
  // Drawn once more left-aligned, since the loop ended on Fit and the sizes checked next should
  // come from a plain command.
  RenderText t = command("", 37);
  draw(t);
  EXPECT_EQ(renderer.fonts[0].face->size->metrics.y_ppem, 37);
  EXPECT_EQ(renderer.fonts[0].face->size->metrics.x_ppem, 37);
  EXPECT_EQ(renderer.fonts[kEmojiFontIndex].face->size->metrics.y_ppem, 37);
  // Fit with nothing to measure and no width: NaN, so no rescale at all.
  t.alignment = FontAlignment::Fit;
  t.max_width = 0;
  draw(t);
  EXPECT_EQ(renderer.fonts[0].face->size->metrics.x_ppem, 37);
}

TEST_F(TextRendererTest, AlignmentOffsetsMoveThePen) {
  Reference ref(kStoredRobotoRegular, 0, 48);
  const float w = ref.measure("ab");
  // Only the first glyph is compared: alignment shifts the starting pen, and the rest of the line
  // follows from it.
  const Reference::Glyph first = ref.shape("ab")[0];
  struct Case {
    FontAlignment alignment;
    float offset;
  };
  const Case cases[] = {
      {FontAlignment::Left, 0},
      {FontAlignment::Center, std::trunc((400 - w) / 2)},
      {FontAlignment::Right, 400 - w},
  };
  for (const Case& c : cases) {
    RenderText t = command("ab");
    t.alignment = c.alignment;
    t.max_width = 400;
    // Puts the next draw back at record 0, which is the one read below.
    renderer.reset_instances();
    draw(t);
    EXPECT_FLOAT_EQ(mono_record(0).rect.x, 100 + c.offset + static_cast<float>(first.bearing_x / 64))
        << static_cast<int>(c.alignment);
    // Text narrower than max_width keeps its natural size under these three alignments.
    EXPECT_EQ(renderer.fonts[0].face->size->metrics.x_ppem, 48);
  }
}

TEST_F(TextRendererTest, FitStretchesAndSqueezesTheTextFace) {
  Reference natural(kStoredRobotoRegular, 0, 40);
  const float total = natural.measure("Wide text");
  struct Case {
    FontAlignment alignment;
    uint64_t max_width;
  };
  // Covers both directions: Fit stretches the line to twice its width, and Left squeezes a line
  // that is twice as wide as its limit.
  for (const Case c : {Case{FontAlignment::Fit, 2 * static_cast<uint64_t>(total)},
                       Case{FontAlignment::Left, static_cast<uint64_t>(total) / 2}}) {
    SCOPED_TRACE(c.max_width);
    RenderText t = command("Wide text", 40);
    t.alignment = c.alignment;
    t.max_width = c.max_width;
    renderer.reset_instances();
    encoder.draws.clear();
    draw(t);
    // The fitted size is truncated to whole pixels: with a measured width of 170, a limit of 340
    // gives 340 / 170 x 40 = 80, and a limit of 85 gives 20.
    const auto p =
        static_cast<uint32_t>(static_cast<float>(c.max_width) / total * 40.0f);
    // The text face keeps its height and takes P as its width; the emoji face
    // is P both ways.
    EXPECT_EQ(renderer.fonts[0].face->size->metrics.x_ppem, p);
    EXPECT_EQ(renderer.fonts[0].face->size->metrics.y_ppem, 40);
    EXPECT_EQ(renderer.fonts[kEmojiFontIndex].face->size->metrics.x_ppem, p);
    EXPECT_EQ(renderer.fonts[kEmojiFontIndex].face->size->metrics.y_ppem, p);

    // Drawn from the faces at P x 40: the glyphs of a reference at that size.
    Reference fitted(kStoredRobotoRegular, p, 40);
    const auto glyphs = fitted.shape("Wide text");
    float pen = 100;
    for (const auto& g : glyphs) pen += g.x_advance;
    const shader::TexturedRect last = mono_record(renderer.mono_instance_count - 1);
    // The loop has moved the pen past the last glyph, so that glyph's advance is taken off again
    // to get its origin.
    EXPECT_FLOAT_EQ(last.rect.x, pen - glyphs.back().x_advance + static_cast<float>(glyphs.back().bearing_x / 64));
    const float drawn = pen - 100;
    // A loose bound, because the size was cut to a whole number and the advances are those of the
    // fitted size, not exact multiples of the natural ones.
    EXPECT_NEAR(drawn / total, static_cast<float>(c.max_width) / total, 0.1f);
  }
}

TEST_F(TextRendererTest, CacheKeysIncludeTheFittedSize) {
  draw(command("a", 40));
  ASSERT_EQ(renderer.mono_glyph_cache.size(), 1u);
  // Copied rather than referenced, so it stays valid for comparison while later draws add entries
  // to the cache.
  const GlyphKey natural = renderer.mono_glyph_cache.begin()->first;
  EXPECT_EQ(natural.font_index, 0u);
  EXPECT_EQ(natural.requested_size, 40u);
  EXPECT_EQ(natural.fitted_size, 40u);

  // Drawn again the same way: a hit, no new texture.
  const int made = device.textures_made;
  draw(command("a", 40));
  EXPECT_EQ(device.textures_made, made);

  RenderText fitted = command("a", 40);
  fitted.alignment = FontAlignment::Fit;
  // Far wider than one letter, so the fit is sure to change the size: a measured width of 22 would
  // give 200 / 22 x 40, cut to 363.
  fitted.max_width = 200;
  draw(fitted);
  ASSERT_EQ(renderer.mono_glyph_cache.size(), 2u);
  EXPECT_EQ(device.textures_made, made + 1);
  bool found = false;
  for (const auto& [key, texture] : renderer.mono_glyph_cache) {
    if (key == natural) continue;
    found = true;
    EXPECT_EQ(key.glyph_id, natural.glyph_id);
    EXPECT_EQ(key.requested_size, 40u);
    EXPECT_NE(key.fitted_size, 40u);
    EXPECT_GT(texture->width(), renderer.mono_glyph_cache.at(natural)->width());
  }
  EXPECT_TRUE(found);

  // The same letter at the same requested and natural size; the font index must tell it apart from
  // the regular one, or the bold text would reuse the regular bitmap.
  RenderText bold = command("a", 40);
  bold.style = FontStyle::Bold;
  draw(bold);
  EXPECT_EQ(renderer.mono_glyph_cache.size(), 3u);
}

TEST_F(TextRendererTest, CountersResetPerPass) {
  draw(command("abc"));
  EXPECT_EQ(renderer.mono_instance_count, 3u);
  renderer.reset_instances();
  EXPECT_EQ(renderer.mono_instance_count, 0u);
  EXPECT_EQ(renderer.colour_instance_count, 0u);
  encoder.draws.clear();
  draw(command("d"));
  ASSERT_EQ(encoder.draws.size(), 1u);
  // After the reset, writing starts over at the front of the buffer and replaces the earlier
  // records.
  EXPECT_EQ(encoder.draws[0].buffer_offset, 0u);
  EXPECT_EQ(renderer.mono_instance_count, 1u);
}

TEST_F(TextRendererTest, GlyphsBeyondTheBufferAreSkipped) {
  // Five glyphs more than the buffer holds. The last accepted record is number 999, at byte 31968,
  // and ends exactly at 32000.
  draw(command(std::string(1005, 'a'), 8));
  EXPECT_EQ(renderer.mono_instance_count, kInstanceCapacity);
  EXPECT_EQ(encoder.draws.size(), kInstanceCapacity);
  const auto& buffer = static_cast<const RecordingBuffer&>(*renderer.mono_instance_buffer);
  EXPECT_EQ(buffer.modified.back().offset + buffer.modified.back().length, 32000u);
}

TEST(TextRendererThreads, EachThreadCachesItsOwnGlyphs) {
  // The render thread and the UI thread each hold a renderer; neither sees
  // the other's library, faces or caches.
  size_t cached[2] = {0, 0};
  auto work = [&cached](size_t slot) {
    RenderState state = testing::recording_render_state();
    TextRenderer renderer = TextRenderer::create(*state.device);
    RecordingEncoder encoder;
    // The 20 draws share one pass without a reset: 10 inked glyphs each make 200 records, well
    // within the capacity.
    for (int i = 0; i < 20; ++i) renderer.render_text(command("same glyphs"), encoder, state);
    cached[slot] = renderer.mono_glyph_cache.size();
  };
  std::thread render_thread(work, 0);
  std::thread ui_thread(work, 1);
  render_thread.join();
  ui_thread.join();
  EXPECT_EQ(cached[0], 9u);  // s a m e g l y p h, the space uncached
  EXPECT_EQ(cached[1], 9u);
}

TEST_F(TextRendererTest, MovedRendererKeepsItsState) {
  draw(command("a"));
  TextRenderer moved = std::move(renderer);
  EXPECT_EQ(moved.mono_glyph_cache.size(), 1u);
  EXPECT_EQ(moved.fonts.size(), 9u);
  // Also checks assignment onto a renderer that has been moved from, and leaves the fixture with a
  // working one.
  renderer = std::move(moved);
  EXPECT_EQ(renderer.mono_glyph_cache.size(), 1u);
}

}  // namespace
}  // namespace morvane::text

namespace morvane::text {
namespace {

// The counterpart of mono_record for the colour buffer, where records are 16 bytes apart and hold
// just the rectangle; the colours come from the texture.
shader::Rect colour_record(const TextRenderer& r, size_t n) {
  shader::Rect rect;
  std::memcpy(&rect, static_cast<const uint8_t*>(r.colour_instance_buffer->contents()) + 16 * n, sizeof rect);
  return rect;
}

TEST_F(TextRendererTest, LetterAndEmojiDrawThroughTheirOwnPipelinesInOrder) {
  draw(command("a\xF0\x9F\x98\x80" "b", 48));  // a U+1F600 b
  ASSERT_EQ(encoder.draws.size(), 3u);
  EXPECT_EQ(encoder.draws[0].pipeline, state.textured_rect_pipeline.get());
  EXPECT_EQ(encoder.draws[1].pipeline, state.colour_glyph_pipeline.get());
  EXPECT_EQ(encoder.draws[1].buffer, renderer.colour_instance_buffer.get());
  EXPECT_EQ(encoder.draws[1].buffer_offset, 0u);
  EXPECT_EQ(encoder.draws[2].pipeline, state.textured_rect_pipeline.get());
  // The second letter takes record 1 of the letter buffer although an emoji was drawn in between:
  // the two buffers count separately.
  EXPECT_EQ(encoder.draws[2].buffer_offset, 32u);
  EXPECT_EQ(renderer.mono_instance_count, 2u);
  EXPECT_EQ(renderer.colour_instance_count, 1u);
  ASSERT_EQ(renderer.colour_glyph_cache.size(), 1u);
  const auto& [key, texture] = *renderer.colour_glyph_cache.begin();
  EXPECT_EQ(key.font_index, kEmojiFontIndex);
  EXPECT_EQ(key.fitted_size, 48u);
  EXPECT_EQ(texture->pixel_format(), gpu::PixelFormat::BGRA8Unorm);
  // Roughly an em square, drawn at its natural height.
  EXPECT_NEAR(static_cast<double>(texture->width()), 48.0, 12.0);
  const shader::Rect r = colour_record(renderer, 0);
  EXPECT_FLOAT_EQ(r.w, static_cast<float>(texture->width()));
  EXPECT_FLOAT_EQ(r.h, static_cast<float>(texture->height()));
  // Some pixels are opaque colour.
  const auto& pixels = static_cast<const RecordingTexture&>(*texture).bytes;
  size_t opaque = 0;
  // Alpha is the fourth byte of a BGRA pixel. The bound below is bytes / 16, a quarter of the
  // pixels: a 48 x 48 texture has 9216 bytes and 2304 pixels, so more than 576 must be opaque.
  for (size_t i = 3; i < pixels.size(); i += 4) opaque += pixels[i] == 255 ? 1 : 0;
  EXPECT_GT(opaque, pixels.size() / 16);
}

TEST_F(TextRendererTest, GlyphsTooLargeForATextureAreSkipped) {
  // Beyond FreeType's largest size (it would cap it at 65535 px, or take
  // the low 32 bits and draw at 48 px) nothing is drawn or cached.
  for (const uint64_t size : {uint64_t{70000}, (uint64_t{1} << 32) + 48}) {
    draw(command("a\xF0\x9F\x98\x80", size));
    EXPECT_TRUE(encoder.draws.empty()) << size;
    EXPECT_TRUE(renderer.mono_glyph_cache.empty()) << size;
    EXPECT_TRUE(renderer.colour_glyph_cache.empty()) << size;
  }
  // A size FreeType takes, with a bitmap larger than a texture: refused
  // from the metrics, before any bitmap is rendered, and remembered.
  RenderText big = command("oo", 30000);
  // Keeps the line from being squeezed to a size that would fit a texture: even two glyphs a full
  // em wide take 60000.
  big.max_width = 100000;
  for (int frame = 0; frame < 2; ++frame) {
    renderer.reset_instances();
    draw(big);
    EXPECT_TRUE(encoder.draws.empty());
    EXPECT_EQ(device.textures_made, 0);
    // Both letters share one key, and its null texture records the refusal. The second frame meets
    // that entry and must leave it as it is.
    ASSERT_EQ(renderer.mono_glyph_cache.size(), 1u);
    EXPECT_EQ(renderer.mono_glyph_cache.begin()->second, nullptr);
  }
}

TEST_F(TextRendererTest, EmojiBeyondTheRasterLimitIsSkippedAndTheTextStillDrawn) {
  // At 5000 px the emoji's raster would pass the limit on both sides; the
  // letter after it is still drawn, the pen having advanced past the emoji.
  RenderText t = command("\xF0\x9F\x98\x80" "a", 5000);
  t.max_width = 20000;  // wide enough that nothing is squeezed
  for (int frame = 0; frame < 2; ++frame) {
    renderer.reset_instances();
    draw(t);
    // Refused from its clip box and remembered, without a texture.
    ASSERT_EQ(renderer.colour_glyph_cache.size(), 1u);
    EXPECT_EQ(renderer.colour_glyph_cache.begin()->second, nullptr);
    EXPECT_EQ(renderer.colour_instance_count, 0u);
    EXPECT_EQ(renderer.mono_instance_count, 1u);
  }
}

// Each emoji's rectangle is its clip box where the font puts it: the left
// edge at the pen plus the box's left side, the top edge the box's top above
// the baseline, heights stretched back to the text's size on a fitted line.
TEST_F(TextRendererTest, EmojiSitsWhereItsClipBoxPutsIt) {
  const std::string fire = "\xF0\x9F\x94\xA5", glasses = "\xF0\x9F\x91\x93", grin = "\xF0\x9F\x98\x80";
  const struct {
    std::string text;
    uint64_t size;
    float squeeze;  // max_width as a share of the measured width; 0: room enough
  } cases[] = {{grin, 64, 0}, {fire, 64, 0}, {glasses, 64, 0}, {fire, 32, 0}, {glasses, 100, 0},
               {fire + glasses + grin, 40, 0.6f}};
  for (const auto& c : cases) {
    renderer.reset_instances();
    RenderText t = command(c.text, c.size);
    if (c.squeeze > 0) {
      Reference natural(8, 0, static_cast<uint32_t>(c.size));
      // A limit of 0.6 of the measured width: 150 px would give 90, and the 40 px emoji face would
      // be set to 90 / 150 x 40 = 24.
      t.max_width = static_cast<uint64_t>(natural.measure(c.text) * c.squeeze);
    }
    draw(t);
    const uint32_t p = renderer.fonts[kEmojiFontIndex].face->size->metrics.y_ppem;
    EXPECT_EQ(p < c.size, c.squeeze > 0) << c.text;
    // Exactly 1 when nothing is squeezed, since p then equals the size; 40 / 24, about 1.67, in
    // the squeezed example.
    const float stretch = static_cast<float>(c.size) / static_cast<float>(p);
    Reference at_p(8, 0, p);
    const std::vector<Reference::Glyph> glyphs = at_p.shape(c.text);
    ASSERT_EQ(renderer.colour_instance_count, glyphs.size()) << c.text;
    float pen = 100;
    for (size_t n = 0; n < glyphs.size(); ++n) {
      const std::optional<FT_ClipBox> box = at_p.clip_box(glyphs[n].id);
      ASSERT_TRUE(box.has_value());
      const shader::Rect r = colour_record(renderer, n);
      // Unlike a letter's bearing, the box's left side keeps its fraction. It is not stretched
      // either, because the face at p already has the fitted width.
      EXPECT_FLOAT_EQ(r.x, pen + glyphs[n].x_offset + static_cast<float>(box->bottom_left.x) / 64)
          << c.text << " glyph " << n << " at " << c.size;
      // Only the vertical distance is stretched: a box top of 1152 is 18 px at p = 24, which
      // becomes 30 px at size 40 and puts the edge at 170.
      EXPECT_FLOAT_EQ(r.y, 200.0f - stretch * static_cast<float>(box->top_left.y) / 64)
          << c.text << " glyph " << n << " at " << c.size;
      pen += glyphs[n].x_advance;
    }
  }
}

TEST_F(TextRendererTest, SqueezedEmojiKeepsTheTextHeight) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  // Measure one emoji at 30 px to squeeze a row of them to 2/3 of their width.
  draw(command(emoji, 30));
  // The cache holds a single entry at this point, so begin() is the emoji at its natural size.
  // After the row is drawn there are two.
  const uint64_t natural_width = renderer.colour_glyph_cache.begin()->second->width();
  renderer.reset_instances();
  std::string row;
  for (int i = 0; i < 6; ++i) row += emoji;
  RenderText t = command(row, 30);
  Reference natural(8, 0, 30);
  const float total = natural.measure(row);
  t.max_width = static_cast<uint64_t>(total * 2 / 3);
  draw(t);
  // Repeats the renderer's own arithmetic, truncation included: a total of 225 limited to 150
  // gives p = 20 and a stretch of 1.5.
  const auto p = static_cast<uint32_t>(static_cast<float>(t.max_width) / total * 30.0f);
  EXPECT_EQ(renderer.fonts[kEmojiFontIndex].face->size->metrics.x_ppem, p);
  EXPECT_EQ(renderer.fonts[kEmojiFontIndex].face->size->metrics.y_ppem, p);
  ASSERT_EQ(renderer.colour_instance_count, 6u);
  // The six emoji of the row share one fitted bitmap, next to the natural one from the first draw.
  ASSERT_EQ(renderer.colour_glyph_cache.size(), 2u);  // natural and fitted
  const shader::Rect r = colour_record(renderer, 0);
  const float stretch = 30.0f / static_cast<float>(p);
  EXPECT_LT(r.w, static_cast<float>(natural_width));
  EXPECT_FLOAT_EQ(r.h / stretch, std::round(r.h / stretch));  // h = stretch x texture height
  // The natural width stands in for the natural height, as the glyph is about square; the margin
  // of 4 px takes up the difference and the rounding.
  EXPECT_NEAR(r.h, static_cast<float>(natural_width), 4.0f);
}

}  // namespace
}  // namespace morvane::text
