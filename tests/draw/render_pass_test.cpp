// Command lists through render_pass on the headless device: the records it
// writes, the pixels they give, bitmaps, and the viewport and texture helpers.
#include <cstring>

#include <gtest/gtest.h>

#include "gpu/shader_types.hpp"
#include "gpu_test_support.hpp"
#include "draw/render_pass.hpp"

namespace morvane::draw {
namespace {

using test::expect_pixel_near;
using test::Pixels;

// Each test gets a fresh fixture, so instance records, glyph counters and uploaded bitmaps do not
// carry over from one test to the next. A test draws through render, then checks the pixels, the
// records left in the state's instance buffers, or both.
class RenderPassTest : public ::testing::Test {
 protected:
  // Declared first because the text renderer is built from its device; members are destroyed in
  // reverse, so the device's owner also goes last.
  RenderState state = RenderState::create();
  TextRenderer text = TextRenderer::create(*state.device);
  BitmapTextures bitmaps;

  // The viewport size passed on is the target's own, so a full-target Clear follows whatever size
  // a test picks. With the default clear, a pixel nothing has drawn on reads back as four zeros.
  Pixels render(gpu::Texture& target, const std::vector<RenderCommand>& commands,
                gpu::ClearColor clear = {0, 0, 0, 0}) {
    return test::draw_and_read(
        state, target,
        [&](gpu::RenderCommandEncoder& encoder) {
          render_pass(state, text, encoder, commands, target.width(), target.height(), bitmaps);
        },
        clear);
  }

  // Rectangle records lie 40 bytes apart in list order, so index 2 starts at byte 80. Call it
  // after render, which fills the buffer; the index is not checked against what was written.
  shader::ClearRect rect_record(size_t index) const {
    shader::ClearRect record;
    std::memcpy(&record, static_cast<const uint8_t*>(state.rect_instance_buffer->contents()) + index * 40, 40);
    return record;
  }

  // Puts the texture straight into the map that render hands to render_pass, so no channel or
  // event loop is involved. The data is RGBA, four bytes a texel, rows from the top; a second call
  // with the same id replaces the texture.
  void add_bitmap(uint32_t id, uint64_t width, uint64_t height, std::vector<uint8_t> data) {
    bitmaps[id] = setup_texture(*state.device, BitmapSetup{id, width, height, std::move(data)});
  }
};

constexpr Color kRed{255, 0, 0, 255};
constexpr Color kBlue{0, 0, 255, 255};

TEST_F(RenderPassTest, CommandsBecomeTheirRecords) {
  auto target = test::new_target(*state.device, 64, 48);
  const Color c{128, 1, 254, 255};
  // The rounded kinds take x, y, radius, width, height, so {1, 2, 7, 8, 9} means radius 7 and size
  // 8 by 9.
  render(*target, {Clear{c}, Rect{-3, 4, 5, 6, c}, RoundedRect{1, 2, 7, 8, 9, c},
                   RoundedRectLeft{1, 2, 7, 8, 9, c}, RoundedRectRight{1, 2, 7, 8, 9, c}});
  struct Expected {
    float x, y, w, h, r;
    uint8_t left, right;
  };
  // One row per command, in list order. Clear turns into a rectangle of the target's size, 64 by
  // 48, and the negative x of the second row is kept rather than clipped. The last two numbers say
  // which side is rounded.
  const Expected expected[] = {{0, 0, 64, 48, 0, 0, 0}, {-3, 4, 5, 6, 0, 0, 0}, {1, 2, 8, 9, 7, 1, 1},
                               {1, 2, 8, 9, 7, 1, 0},   {1, 2, 8, 9, 7, 0, 1}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const shader::ClearRect record = rect_record(i);
    const Expected& e = expected[i];
    EXPECT_EQ(record.rect.x, e.x) << i;
    EXPECT_EQ(record.rect.y, e.y) << i;
    EXPECT_EQ(record.rect.w, e.w) << i;
    EXPECT_EQ(record.rect.h, e.h) << i;
    EXPECT_EQ(record.corner_radius, e.r) << i;
    EXPECT_EQ(record.left_radius, e.left) << i;
    EXPECT_EQ(record.right_radius, e.right) << i;
    // Compared exactly: a colour byte is divided by 255 and stored as a float, with no other
    // conversion.
    EXPECT_EQ(record.color.r, 128.0f / 255.0f) << i;
    EXPECT_EQ(record.color.g, 1.0f / 255.0f) << i;
    EXPECT_EQ(record.color.b, 254.0f / 255.0f) << i;
    EXPECT_EQ(record.color.a, 1.0f) << i;
  }
}

TEST_F(RenderPassTest, LaterCommandsCoverEarlierOnes) {
  auto target = test::new_target(*state.device, 40, 40);
  const Pixels pixels = render(*target, {Clear{kRed}, Rect{10, 10, 20, 20, kBlue}});
  // Pixels read back as blue, green, red, alpha, so red is {0, 0, 255, 255} here and in the tests
  // below.
  expect_pixel_near(pixels, 0, 0, {0, 0, 255, 255});
  expect_pixel_near(pixels, 9, 10, {0, 0, 255, 255});
  // The rectangle starts at 10 and is 20 wide, so it covers 10 to 29 on both axes; 9 and 30 are
  // the first pixels outside it.
  expect_pixel_near(pixels, 10, 10, {255, 0, 0, 255});
  expect_pixel_near(pixels, 29, 29, {255, 0, 0, 255});
  expect_pixel_near(pixels, 30, 29, {0, 0, 255, 255});
}

TEST_F(RenderPassTest, TransparentClearAndEmptyListLeaveTheTarget) {
  auto target = test::new_target(*state.device, 8, 8);
  const gpu::ClearColor grey{0.5, 0.5, 0.5, 1.0};
  // Both lists must leave the grey from the pass's own clear: 0.5 of 255 is 127.5, read back as
  // about 128. A Clear with alpha 0 does not erase to transparent.
  for (const auto& list : {std::vector<RenderCommand>{}, std::vector<RenderCommand>{Clear{Color{0, 0, 0, 0}}}}) {
    const Pixels pixels = render(*target, list, grey);
    expect_pixel_near(pixels, 3, 3, {128, 128, 128, 255});
  }
}

TEST_F(RenderPassTest, EmptyListResetsTheGlyphCounters) {
  // Stands in for counts left by an earlier pass. Without the reset, a list with no text would
  // keep reporting old glyphs.
  text.mono_instance_count = 5;
  text.colour_instance_count = 3;
  auto target = test::new_target(*state.device, 4, 4);
  render(*target, {});
  EXPECT_EQ(text.mono_instance_count, 0u);
  EXPECT_EQ(text.colour_instance_count, 0u);
}

TEST_F(RenderPassTest, TextIsHandedToTheTextRendererAndRectanglesAfterItStillDraw) {
  auto target = test::new_target(*state.device, 64, 40);
  RenderText hello;
  hello.x = 2;
  hello.y = 30;
  hello.text = "HH";
  hello.color = Color{255, 255, 255, 255};
  hello.size = 24;
  hello.max_width = 60;
  const Pixels pixels = render(*target, {Text{hello}, Rect{60, 0, 4, 4, kRed}});
  EXPECT_GT(text.mono_instance_count, 0u);
  size_t covered = 0;
  for (uint64_t y = 0; y < 40; ++y) {
    // Stops at column 56, short of the rectangle at 60, so only glyph pixels are counted. The
    // background has alpha 0, which makes any alpha above 0 a sign of text.
    for (uint64_t x = 0; x < 56; ++x) {
      covered += pixels.at(x, y)[3] > 0;
    }
  }
  EXPECT_GT(covered, 20u);
  expect_pixel_near(pixels, 61, 1, {0, 0, 255, 255});
}

TEST_F(RenderPassTest, RoundedRectLeftHasSquareRightCorners) {
  auto target = test::new_target(*state.device, 64, 64);
  const Pixels pixels = render(*target, {RoundedRectLeft{10, 10, 10, 40, 30, Color{255, 255, 255, 255}}});
  // The shape covers x 10 to 49 and y 10 to 39. Its top left pixel lies outside the radius 10 arc
  // and stays empty, while both right corners are filled to the last pixel.
  expect_pixel_near(pixels, 10, 10, {0, 0, 0, 0});
  expect_pixel_near(pixels, 49, 10, {255, 255, 255, 255});
  expect_pixel_near(pixels, 49, 39, {255, 255, 255, 255});
}

TEST_F(RenderPassTest, BitmapIsDrawnTexelForTexelAndClippedAtNegativeX) {
  std::vector<uint8_t> data(64 * 32 * 4);
  for (size_t i = 0; i < 64 * 32; ++i) {
    // Red encodes the column, green the row, and blue steps by 7 and wraps at 256, so neighbouring
    // texels differ and a shift or a flip shows up.
    data[i * 4 + 0] = static_cast<uint8_t>(i % 64 * 4);
    data[i * 4 + 1] = static_cast<uint8_t>(i / 64 * 8);
    data[i * 4 + 2] = static_cast<uint8_t>(i * 7);
    data[i * 4 + 3] = 255;
  }
  add_bitmap(7, 64, 32, data);
  auto target = test::new_target(*state.device, 80, 48);
  // Id 3 was never uploaded: skipped, and the commands after it are drawn.
  const Pixels pixels = render(*target, {Bitmap{0, 0, 3}, Bitmap{-10, 5, 7}, Rect{70, 40, 2, 2, kRed}});
  for (uint64_t y = 0; y < 48; ++y) {
    for (uint64_t x = 0; x < 60; ++x) {
      // Placed at (-10, 5), the 64 by 32 bitmap covers columns -10 to 53 and rows 5 to 36. Column
      // 0 of the target therefore shows texel column 10.
      if (y >= 5 && y < 37 && x < 54) {
        const uint8_t* t = &data[((y - 5) * 64 + (x + 10)) * 4];
        expect_pixel_near(pixels, x, y, {t[2], t[1], t[0], 255});
      } else {
        expect_pixel_near(pixels, x, y, {0, 0, 0, 0});
      }
    }
  }
  expect_pixel_near(pixels, 70, 40, {0, 0, 255, 255});
  shader::Rect record;
  // The first record belongs to id 7 although id 3 came before it in the list: a skipped bitmap
  // takes up no record. Position and size are stored unclipped.
  std::memcpy(&record, state.bitmap_instance_buffer->contents(), 16);
  EXPECT_EQ(record.x, -10.0f);
  EXPECT_EQ(record.w, 64.0f);
  EXPECT_EQ(record.h, 32.0f);
}

TEST_F(RenderPassTest, SmallBitmapRowsFromTheTop) {
  const std::vector<uint8_t> data = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                     1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
  add_bitmap(1, 3, 2, data);
  auto target = test::new_target(*state.device, 3, 2);
  const Pixels pixels = render(*target, {Bitmap{0, 0, 1}});
  // Texel i lands at column i % 3, row i / 3; texel 4, for example, at (1, 1). The two rows hold
  // different colours, so an upside-down upload would fail.
  for (uint64_t i = 0; i < 6; ++i) {
    const uint8_t* t = &data[i * 4];
    expect_pixel_near(pixels, i % 3, i / 3, {t[2], t[1], t[0], t[3]});
  }
}

TEST_F(RenderPassTest, ZeroSizeBitmapDrawsNothingAndTheListGoesOn) {
  add_bitmap(2, 0, 4, {});
  // Checked before use because operator[] would quietly add a null entry for an absent id. An
  // empty bitmap still gets a texture object, of width 0.
  ASSERT_NE(bitmaps[2], nullptr);
  EXPECT_EQ(bitmaps[2]->width(), 0u);
  auto target = test::new_target(*state.device, 4, 4);
  const Pixels pixels = render(*target, {Bitmap{0, 0, 2}, Rect{1, 1, 1, 1, kRed}});
  expect_pixel_near(pixels, 0, 0, {0, 0, 0, 0});
  expect_pixel_near(pixels, 1, 1, {0, 0, 255, 255});
}

TEST_F(RenderPassTest, FiveHundredOfEachKindFitAndMoreAreSkipped) {
  add_bitmap(1, 1, 1, {0, 255, 0, 255});
  // Wider than 501 pixels, so the last rectangle and bitmap would be visible if drawn; their
  // absence means they were skipped, not clipped.
  auto target = test::new_target(*state.device, 600, 2);
  std::vector<RenderCommand> list;
  for (int64_t i = 0; i < 501; ++i) {
    // Rectangles fill row 0 and bitmaps row 1, one column per command. The kinds alternate, which
    // shows that each has its own limit of 500 rather than a shared one.
    list.push_back(Rect{i, 0, 1, 1, kRed});
    list.push_back(Bitmap{i, 1, 1});
  }
  const Pixels pixels = render(*target, list);
  EXPECT_EQ(rect_record(499).rect.x, 499.0f);  // byte 19,960
  shader::Rect last;
  // Bitmap records are 16 bytes each, so record 499 starts at 499 * 16 = 7,984.
  std::memcpy(&last, static_cast<const uint8_t*>(state.bitmap_instance_buffer->contents()) + 7'984, 16);
  EXPECT_EQ(last.x, 499.0f);
  expect_pixel_near(pixels, 499, 0, {0, 0, 255, 255});
  expect_pixel_near(pixels, 499, 1, {0, 255, 0, 255});
  // The 501st of each kind has no room: not drawn.
  expect_pixel_near(pixels, 500, 0, {0, 0, 0, 0});
  expect_pixel_near(pixels, 500, 1, {0, 0, 0, 0});
}

// A shape with edges far off the target shows exactly what the same shape
// with those edges just outside it shows: nothing lost, nothing shifted, the
// rounded halves still split at the centre.
TEST_F(RenderPassTest, FarOffEdgesShowWhatNearerOnesShow) {
  // At 2^34 neighbouring floats are 2,048 apart, so an edge or centre worked out in floats from
  // the raw values could miss its pixel by hundreds.
  constexpr int64_t k2p34 = int64_t{1} << 34;
  constexpr uint64_t w2p34 = uint64_t{1} << 34;
  const Color white{255, 255, 255, 255};
  // Each pair agrees on everything visible. In the first, the far shape runs from -2^34 to 2^34 +
  // 40 and the near one from -1000 to 1040; both have their centre at 20, where the rounded half
  // ends. The second pair moves it to 20.5.
  const struct {
    const char* name;
    RenderCommand far;
    RenderCommand near;
  } cases[] = {
      {"left_rounded_centre_on_target", RoundedRectLeft{-k2p34, 10, 8, 2 * w2p34 + 40, 28, white},
       RoundedRectLeft{-1000, 10, 8, 2040, 28, white}},
      {"left_rounded_half_pixel_centre", RoundedRectLeft{-k2p34, 10, 8, 2 * w2p34 + 41, 28, white},
       RoundedRectLeft{-1000, 10, 8, 2041, 28, white}},
      {"right_rounded_centre_left_of_target", RoundedRectRight{-k2p34, 10, 8, w2p34 + 50, 28, white},
       RoundedRectRight{-1000, 10, 8, 1050, 28, white}},
      {"left_rounded_centre_left_of_target", RoundedRectLeft{-k2p34, 10, 8, w2p34 + 50, 28, white},
       RoundedRectLeft{-1000, 10, 8, 1050, 28, white}},
      {"right_rounded_centre_right_of_target", RoundedRectRight{20, 10, 8, w2p34, 28, white},
       RoundedRectRight{20, 10, 8, 3000, 28, white}},
      {"rounded_far_top_and_bottom", RoundedRect{5, -k2p34, 12, 40, 2 * w2p34, white},
       RoundedRect{5, -1000, 12, 40, 3000, white}},
      {"plain_far_right", Rect{10, 3, uint64_t{1} << 62, 20, white}, Rect{10, 3, 1000, 20, white}},
      {"off_the_target", RoundedRect{-k2p34, 10, 8, w2p34 - 1, 28, white}, Rect{0, 0, 0, 0, white}},
  };
  auto target = test::new_target(*state.device, 64, 48);
  for (const auto& c : cases) {
    const Pixels far = render(*target, {c.far});
    const Pixels near = render(*target, {c.near});
    // Compares whole images byte for byte, with no tolerance, so a difference of one level in an
    // edge pixel fails the case.
    EXPECT_TRUE(far.bytes == near.bytes) << c.name;
  }
}

TEST_F(RenderPassTest, ViewportSizeBufferBytes) {
  update_viewport_size_buffer(*state.viewport_size_buffer, 1920, 1080);
  // Two 32-bit integers, low byte first: 1920 is 0x0780 and 1080 is 0x0438.
  const uint8_t expected[8] = {0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(state.viewport_size_buffer->contents(), expected, 8), 0);
}

}  // namespace
}  // namespace morvane::draw
