// The GPU layer on the headless device: textures, passes, buffers, layers,
// the library and pipelines, and the shader functions' arithmetic.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "gpu/shader_library.hpp"
#include "gpu/shader_types.hpp"
#include "gpu_test_support.hpp"

namespace morvane {
namespace {

using test::draw_and_read;
using test::expect_pixel_near;
using test::Pixels;

// Stored colour byte after drawing `value` with alpha `a` over transparent black.
int over_transparent(double value, double a) { return static_cast<int>(std::lround(value * a * 255)); }

// Each test gets a RenderState of its own, but the draws within a test share its instance buffers.
// Those bytes are read at commit, not when a draw is encoded, so two draws of one pass must not
// use the same offset.
class GpuTest : public ::testing::Test {
 protected:
  RenderState state = RenderState::create();

  // Draws ClearRect records through rect_pipeline, record i at offset i * 40.
  void draw_rects(gpu::RenderCommandEncoder& encoder, const std::vector<shader::ClearRect>& rects) {
    // Giving each record its own 40 bytes keeps it intact until commit. A second call in the same
    // pass would start at offset 0 again and replace the records of the first.
    for (size_t i = 0; i < rects.size(); ++i) {
      std::memcpy(static_cast<uint8_t*>(state.rect_instance_buffer->contents()) + i * 40, &rects[i], 40);
      state.rect_instance_buffer->did_modify_range(i * 40, 40);
      encoder.set_render_pipeline_state(*state.rect_pipeline);
      encoder.set_vertex_buffer(*state.rect_instance_buffer, i * 40, 0);
      // Six vertices make the two triangles of one rectangle, and the single instance takes its
      // record from the offset bound above.
      encoder.draw_primitives(gpu::PrimitiveType::Triangle, 0, 6, 1);
    }
  }

  // Draws one record from bitmap_instance_buffer with `pipeline` and `texture`.
  void draw_textured(gpu::RenderCommandEncoder& encoder, const void* record, size_t size,
                     const gpu::RenderPipelineState& pipeline, const gpu::Texture& texture) {
    // The record goes to offset 0 whatever its size, so one pass can hold one such draw. `size`
    // has to be that of the record type the given pipeline reads, a Rect or a TexturedRect.
    std::memcpy(state.bitmap_instance_buffer->contents(), record, size);
    state.bitmap_instance_buffer->did_modify_range(0, size);
    encoder.set_render_pipeline_state(pipeline);
    encoder.set_vertex_buffer(*state.bitmap_instance_buffer, 0, 0);
    encoder.set_fragment_texture(texture, 0);
    encoder.draw_primitives(gpu::PrimitiveType::Triangle, 0, 6, 1);
  }

  // Position and size are in target pixels from the top left. With both flags left false the
  // corners stay square, whatever the radius.
  static shader::ClearRect record(float x, float y, float w, float h, shader::Color colour,
                                  float radius = 0, bool left = false, bool right = false) {
    shader::ClearRect r;
    r.rect = {x, y, w, h};
    r.color = colour;
    r.corner_radius = radius;
    r.left_radius = left;
    r.right_radius = right;
    return r;
  }
};

// The first device's texture is read back twice: once after the second device has uploaded to a
// texture of its own, and once after both of those are gone. Either step would spoil the bytes if
// the devices shared current state.
TEST(GpuDeviceTest, TwoDevicesOnOneThreadKeepTheirOwnObjects) {
  auto first = gpu::Device::create_system_default();
  ASSERT_NE(first, nullptr);
  auto texture = first->new_texture({2, 1, gpu::PixelFormat::RGBA8Unorm});
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  texture->replace_region({{0, 0, 0}, {2, 1, 1}}, 0, bytes, 8);
  auto second = gpu::Device::create_system_default();
  ASSERT_NE(second, nullptr);
  auto other = second->new_texture({1, 1, gpu::PixelFormat::RGBA8Unorm});
  other->replace_region({{0, 0, 0}, {1, 1, 1}}, 0, bytes + 4, 4);
  uint8_t back[8] = {};
  texture->get_bytes(back, 8, {{0, 0, 0}, {2, 1, 1}}, 0);
  EXPECT_EQ(std::memcmp(back, bytes, 8), 0);
  // The device pointer is dropped before the texture made from it, so this order also has a
  // texture outlive its device's owner.
  second.reset();
  other.reset();
  texture->get_bytes(back, 8, {{0, 0, 0}, {2, 1, 1}}, 0);
  EXPECT_EQ(std::memcmp(back, bytes, 8), 0);
}

TEST(GpuDeviceTest, TwoThreadsDrawWithTheirOwnStates) {
  // As the render thread and the main thread do: each builds its own state
  // and draws at the same time as the other.
  auto draw_on_own_state = [](float red, int* mismatches) {
    // The state is built on the thread that draws with it, not handed over from another.
    RenderState state = RenderState::create();
    auto target = test::new_target(*state.device, 16, 16);
    for (int frame = 0; frame < 20; ++frame) {
      const Pixels pixels = draw_and_read(state, *target, [&](gpu::RenderCommandEncoder& encoder) {
        shader::ClearRect rect;
        rect.rect = {0, 0, 16, 16};
        rect.color = {red, 0, 1, 1};
        std::memcpy(state.rect_instance_buffer->contents(), &rect, sizeof rect);
        state.rect_instance_buffer->did_modify_range(0, sizeof rect);
        encoder.set_render_pipeline_state(*state.rect_pipeline);
        encoder.set_vertex_buffer(*state.rect_instance_buffer, 0, 0);
        encoder.draw_primitives(gpu::PrimitiveType::Triangle, 0, 6, 1);
      });
      // Bytes are in BGRA order, so index 2 is red and index 0 is blue. Blue is 255 on both
      // threads, while red is 0 on one and 255 on the other, so a frame drawn with the other
      // thread's record is counted as a mismatch.
      const auto pixel = pixels.at(7, 7);
      *mismatches += pixel[2] != static_cast<int>(red * 255) || pixel[0] != 255;
    }
  };
  // Each thread counts in its own element, and the other thread's count is read only after the
  // join, so no lock is needed.
  int mismatches[2] = {0, 0};
  std::thread other(draw_on_own_state, 0.0f, &mismatches[0]);
  draw_on_own_state(1.0f, &mismatches[1]);
  other.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

TEST(GpuDeviceDeathTest, NoDeviceEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child, which then starts without the
  // threads and driver state of earlier tests. The variable is set inside the death statement, so
  // it changes the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An EGL vendor list that names no driver leaves the machine without a device.
  EXPECT_DEATH(
      {
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/morvane_no_vendor.json", 1);
        RenderState::create();
      },
      "^Unable to get system default metal device\n$");
}

// bytes_per_pixel must agree with the format, since the test derives its row lengths and buffer
// sizes from it.
struct TextureCase {
  gpu::PixelFormat format;
  size_t bytes_per_pixel;
};

// Printed by pixel format, so that test names read as what they test.
void PrintTo(const TextureCase& c, std::ostream* out) {
  *out << "format " << static_cast<uint32_t>(c.format);
}

class TextureRoundTripTest : public ::testing::TestWithParam<TextureCase> {};

// Uploads with one row stride and reads back with another, so that rows and strides are checked
// together. With 4 bytes a pixel, a row is 12 bytes of pixels in a 16-byte upload stride, and 12
// bytes apart when read back.
TEST_P(TextureRoundTripTest, RowsKeepTheirOrderAndBytes) {
  auto device = gpu::Device::create_system_default();
  ASSERT_NE(device, nullptr);
  const auto [format, bpp] = GetParam();
  auto texture = device->new_texture({3, 2, format});
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->width(), 3u);
  EXPECT_EQ(texture->height(), 2u);
  // Rows padded to 16 bytes: the padding must be skipped on upload.
  std::vector<uint8_t> upload(2 * 16, 0xEE);
  for (size_t row = 0; row < 2; ++row) {
    for (size_t i = 0; i < 3 * bpp; ++i) {
      // Row 0 holds 1 to 12 and row 1 holds 101 to 112 at the widest format. No value repeats and
      // none equals the 0xEE padding, so a swapped row or a padding byte shows up.
      upload[row * 16 + i] = static_cast<uint8_t>(row * 100 + i + 1);
    }
  }
  texture->replace_region({{0, 0, 0}, {3, 2, 1}}, 0, upload.data(), 16);
  std::vector<uint8_t> back(3 * bpp * 2);
  texture->get_bytes(back.data(), 3 * bpp, {{0, 0, 0}, {3, 2, 1}}, 0);
  for (size_t row = 0; row < 2; ++row) {
    for (size_t i = 0; i < 3 * bpp; ++i) {
      EXPECT_EQ(back[row * 3 * bpp + i], upload[row * 16 + i]) << "row " << row << " byte " << i;
    }
  }
  // A region read starts at its own top-left corner: pixel (1, 1).
  std::vector<uint8_t> one(bpp);
  texture->get_bytes(one.data(), bpp, {{1, 1, 0}, {1, 1, 1}}, 0);
  // Row 1 starts at byte 16 and pixel 1 lies bpp bytes further. With 4 bytes a pixel that is byte
  // 20, which holds 100 + 4 + 1 = 105.
  EXPECT_EQ(one[0], upload[16 + bpp]);
}

INSTANTIATE_TEST_SUITE_P(Formats, TextureRoundTripTest,
                         ::testing::Values(TextureCase{gpu::PixelFormat::BGRA8Unorm, 4},
                                           TextureCase{gpu::PixelFormat::RGBA8Unorm, 4},
                                           TextureCase{gpu::PixelFormat::A8Unorm, 1}),
                         [](const auto& info) {
                           // The returned string becomes part of the test's name, where GoogleTest
                           // takes only letters, digits and underscores.
                           switch (info.param.format) {
                             case gpu::PixelFormat::BGRA8Unorm: return std::string("BGRA8Unorm");
                             case gpu::PixelFormat::RGBA8Unorm: return std::string("RGBA8Unorm");
                             case gpu::PixelFormat::A8Unorm: return std::string("A8Unorm");
                           }
                           return std::string("unknown");
                         });

TEST(GpuTextureTest, ZeroSizeTextureHasNoPixelsAndIgnoresCopies) {
  auto device = gpu::Device::create_system_default();
  auto texture = device->new_texture({0, 5, gpu::PixelFormat::RGBA8Unorm});
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->width(), 0u);
  // A region of width 0 covers no pixels, so the null source must not be read.
  texture->replace_region({{0, 0, 0}, {0, 5, 1}}, 0, nullptr, 0);
  // At the other extreme, a width of 1,048,576 pixels is more than the device is expected to take,
  // and the answer is null instead of a texture.
  EXPECT_EQ(device->new_texture({1u << 20, 1, gpu::PixelFormat::RGBA8Unorm}), nullptr);
}

TEST_F(GpuTest, ClearLoadActionFillsTheTargetInBgraOrder) {
  auto target = test::new_target(*state.device, 4, 3);
  // Nothing is drawn, so the pixels come from the clear alone. Red 1.0 is expected in the third
  // byte, green 0.5 as 127.5 rounded to 128, and blue 0 in the first byte.
  const Pixels pixels = draw_and_read(state, *target, [](auto&) {}, {1.0, 0.5, 0.0, 1.0});
  for (uint64_t y = 0; y < 3; ++y) {
    for (uint64_t x = 0; x < 4; ++x) {
      expect_pixel_near(pixels, x, y, {0, 128, 255, 255});
    }
  }
}

TEST_F(GpuTest, FullTargetAndQuarterRectangles) {
  auto target = test::new_target(*state.device, 1920, 1080);
  const shader::Color red{1, 0, 0, 1};
  Pixels full = draw_and_read(state, *target, [&](auto& e) { draw_rects(e, {record(0, 0, 1920, 1080, red)}); });
  // The four corner pixels and the centre show that the rectangle reaches every edge of the
  // target.
  for (auto [x, y] : {std::pair<uint64_t, uint64_t>{0, 0}, {1919, 0}, {0, 1079}, {1919, 1079}, {960, 540}}) {
    expect_pixel_near(full, x, y, {0, 0, 255, 255});
  }
  Pixels quarter =
      draw_and_read(state, *target, [&](auto& e) { draw_rects(e, {record(960, 540, 960, 540, red)}); });
  // Pixel (0, 0) is the top-left one: the bottom-right quarter is drawn, nothing else.
  expect_pixel_near(quarter, 960, 540, {0, 0, 255, 255});
  expect_pixel_near(quarter, 1919, 1079, {0, 0, 255, 255});
  expect_pixel_near(quarter, 959, 540, {0, 0, 0, 0});
  expect_pixel_near(quarter, 960, 539, {0, 0, 0, 0});
  expect_pixel_near(quarter, 0, 0, {0, 0, 0, 0});
  // Counts the pixels whose alpha byte, the fourth of each, is not zero. The probes above look at
  // five places only; a total of 960 x 540 = 518,400 also rules out stray pixels elsewhere.
  size_t drawn = 0;
  for (size_t i = 3; i < quarter.bytes.size(); i += 4) {
    drawn += quarter.bytes[i] != 0;
  }
  EXPECT_EQ(drawn, 960u * 540u);
}

// Rectangle (10, 10) of 40 x 30, radius 10, opaque white: stored alpha and
// colour bytes are the fragment alpha times 255.
struct RoundedCase {
  // Serves as the test's name suffix as well as its printed value, so it must be unique within the
  // suite.
  const char* name;
  bool left;
  bool right;
  // In pixels. With 0 the outline is a plain rectangle even when both flags are set.
  float radius;
  // The pixel to look at, in target coordinates. Coverage is judged at its centre: pixel 10 has
  // its centre at 10.5, half a pixel inside the left edge at 10. The last column inside is 49,
  // because the rectangle ends at 10 + 40 = 50.
  uint64_t x;
  uint64_t y;
  // The alpha expected from the fragment function for opaque white: 0 outside the outline, 0.5
  // half a pixel inside it and 1 further in.
  double fragment_alpha;
};

// Printed by name: the default would print the name's pointer.
void PrintTo(const RoundedCase& c, std::ostream* out) { *out << c.name; }

// GpuTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class RoundedEdgeTest : public GpuTest, public ::testing::WithParamInterface<RoundedCase> {};

TEST_P(RoundedEdgeTest, AlphaFollowsTheRoundedOutline) {
  const RoundedCase c = GetParam();
  auto target = test::new_target(*state.device, 64, 64);
  const Pixels pixels = draw_and_read(state, *target, [&](auto& e) {
    draw_rects(e, {record(10, 10, 40, 30, {1, 1, 1, 1}, c.radius, c.left, c.right)});
  });
  // White over transparent black stores the fragment alpha in the colour bytes and the alpha byte
  // alike. A fragment alpha of 0.5 gives 127.5, which lround takes to 128.
  const int colour = over_transparent(1.0, c.fragment_alpha);
  const int alpha = over_transparent(1.0, c.fragment_alpha);
  expect_pixel_near(pixels, c.x, c.y, {colour, colour, colour, alpha});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundedEdgeTest,
    ::testing::Values(
        // Half a pixel inside a straight edge: alpha x 0.5.
        RoundedCase{"both_left_edge", true, true, 10, 10, 25, 0.5},
        RoundedCase{"both_top_edge", true, true, 10, 30, 10, 0.5},
        RoundedCase{"both_right_edge", true, true, 10, 49, 25, 0.5},
        RoundedCase{"both_bottom_edge", true, true, 10, 20, 39, 0.5},
        // The quad's corner pixel lies outside the outline.
        RoundedCase{"both_top_left_corner", true, true, 10, 10, 10, 0.0},
        RoundedCase{"both_bottom_right_corner", true, true, 10, 49, 39, 0.0},
        // More than a pixel inside: full alpha.
        RoundedCase{"both_inside", true, true, 10, 12, 25, 1.0},
        RoundedCase{"both_centre", true, true, 10, 30, 25, 1.0},
        // Left only: the right half has hard edges and square corners.
        RoundedCase{"left_top_left_corner", true, false, 10, 10, 10, 0.0},
        RoundedCase{"left_left_edge", true, false, 10, 10, 25, 0.5},
        RoundedCase{"left_top_right_corner", true, false, 10, 49, 10, 1.0},
        RoundedCase{"left_right_edge", true, false, 10, 49, 25, 1.0},
        // The split is at the centre (x 30): pixel 29 is in the rounded left
        // half (its top-row pixel half a pixel inside), pixel 30 is not.
        RoundedCase{"left_split_left", true, false, 10, 29, 10, 0.5},
        RoundedCase{"left_split_right", true, false, 10, 30, 10, 1.0},
        // Right only, mirrored.
        RoundedCase{"right_top_left_corner", false, true, 10, 10, 10, 1.0},
        RoundedCase{"right_top_right_corner", false, true, 10, 49, 10, 0.0},
        // Radius 0 with both flags: a plain rectangle.
        RoundedCase{"radius_zero_corner", true, true, 0, 10, 10, 1.0},
        RoundedCase{"radius_zero_edge", true, true, 0, 49, 39, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuTest, BlendingKeepsCoverageAsAlphaAndHalvesColour) {
  auto target = test::new_target(*state.device, 4, 4);
  // This value is a whole byte, 128, when stored, so the first draw needs no rounding.
  const float half = 128.0f / 255.0f;
  const shader::Color colour{1, 1, 0, half};
  const double a = half;
  const Pixels once = draw_and_read(state, *target, [&](auto& e) { draw_rects(e, {record(0, 0, 4, 4, colour)}); });
  // Colour is multiplied by alpha once, and alpha is stored as it is. Had alpha been multiplied by
  // itself too, its byte would be about 64 instead of 128.
  expect_pixel_near(once, 1, 1, {0, over_transparent(1, a), over_transparent(1, a), over_transparent(1, a)});
  const Pixels twice = draw_and_read(state, *target, [&](auto& e) {
    draw_rects(e, {record(0, 0, 4, 4, colour), record(0, 0, 4, 4, colour)});
  });
  const double over = a + a * (1 - a);  // 0.5 + 0.5 x 0.5 with a = 0.5, for colour and alpha alike
  // With the exact alpha of 128/255 the sum is about 0.752, and 0.752 x 255 rounds to 192.
  const int c = static_cast<int>(std::lround(over * 255));
  expect_pixel_near(twice, 2, 2, {0, c, c, c});
}

TEST_F(GpuTest, BufferBytesAreReadAsTheyStandAtCommit) {
  auto target = test::new_target(*state.device, 2, 2);
  const Pixels pixels = draw_and_read(state, *target, [&](auto& e) {
    draw_rects(e, {record(0, 0, 2, 2, {1, 0, 0, 1})});
    // Rewritten after the draw was encoded, before commit: the GPU reads the new bytes.
    shader::ClearRect blue = record(0, 0, 2, 2, {0, 0, 1, 1});
    // Record 0 is the one the encoded draw is bound to, so this replaces its colour in place.
    std::memcpy(state.rect_instance_buffer->contents(), &blue, 40);
    state.rect_instance_buffer->did_modify_range(0, 40);
  });
  // Blue comes first in BGRA. Had the bytes been captured when the draw was encoded, the pixel
  // would be red, {0, 0, 255, 255}.
  expect_pixel_near(pixels, 0, 0, {255, 0, 0, 255});
}

TEST_F(GpuTest, ScissorRectangleIsInTopLeftPixels) {
  auto target = test::new_target(*state.device, 6, 4);
  const Pixels pixels = draw_and_read(state, *target, [&](auto& e) {
    // Set before the draw, because it applies to the draws encoded after it. The rectangle covers
    // the whole target, so any pixel left clear was cut by the scissor.
    e.set_scissor_rect({2, 1, 3, 2});
    draw_rects(e, {record(0, 0, 6, 4, {0, 1, 0, 1})});
  });
  for (uint64_t y = 0; y < 4; ++y) {
    for (uint64_t x = 0; x < 6; ++x) {
      // The scissor is x, y, width, height, so its exclusive ends are 2 + 3 = 5 and 1 + 2 = 3.
      const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      expect_pixel_near(pixels, x, y, inside ? std::array{0, 255, 0, 255} : std::array{0, 0, 0, 0});
    }
  }
}

TEST_F(GpuTest, ColourTexturedRectShowsEveryTexelOnItsPixel) {
  // 3 x 2 RGBA, rows from the top, opaque so the stored bytes are the texels.
  const uint8_t rgba[24] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                            10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255};
  uint8_t bgra[24];
  // Swaps red and blue in each texel, so that both arrays describe the same picture and one set of
  // expected pixels serves both formats.
  for (size_t i = 0; i < 24; i += 4) {
    bgra[i] = rgba[i + 2];
    bgra[i + 1] = rgba[i + 1];
    bgra[i + 2] = rgba[i];
    bgra[i + 3] = rgba[i + 3];
  }
  // Bitmaps are RGBA; colour glyphs are BGRA.
  for (auto [format, bytes] : {std::pair<gpu::PixelFormat, const uint8_t*>{gpu::PixelFormat::RGBA8Unorm, rgba},
                               std::pair<gpu::PixelFormat, const uint8_t*>{gpu::PixelFormat::BGRA8Unorm, bgra}}) {
    auto bitmap = state.device->new_texture({3, 2, format});
    bitmap->replace_region({{0, 0, 0}, {3, 2, 1}}, 0, bytes, 12);
    auto target = test::new_target(*state.device, 8, 8);
    const Pixels pixels = draw_and_read(state, *target, [&](auto& e) {
      // The rectangle has the texture's own size and whole-pixel corners, so each texel centre
      // falls on a pixel centre and filtering mixes no neighbours.
      const shader::Rect rect{2, 3, 3, 2};
      draw_textured(e, &rect, sizeof rect, *state.color_textured_rect_pipeline, *bitmap);
    });
    for (uint64_t y = 0; y < 2; ++y) {
      for (uint64_t x = 0; x < 3; ++x) {
        const uint8_t* t = &rgba[(y * 3 + x) * 4];
        // The target is BGRA, hence the swapped indices. Texel (0, 0), pure red, is expected at
        // pixel (2, 3) as {0, 0, 255, 255}.
        expect_pixel_near(pixels, 2 + x, 3 + y, {t[2], t[1], t[0], t[3]});
      }
    }
    // The rectangle covers columns 2 to 4 and rows 3 to 4, so these two pixels touch it on the
    // left and on the right and must stay clear.
    expect_pixel_near(pixels, 1, 3, {0, 0, 0, 0});
    expect_pixel_near(pixels, 5, 4, {0, 0, 0, 0});
  }
}

TEST_F(GpuTest, TexturedRectTintsCoverageWithTheRecordColour) {
  const uint8_t coverage[4] = {0, 128, 255, 64};
  auto glyph = state.device->new_texture({4, 1, gpu::PixelFormat::A8Unorm});
  glyph->replace_region({{0, 0, 0}, {4, 1, 1}}, 0, coverage, 4);
  auto target = test::new_target(*state.device, 4, 1);
  const Pixels pixels = draw_and_read(state, *target, [&](auto& e) {
    const shader::TexturedRect rect{{0, 0, 4, 1}, {0, 1, 0, 1}};
    draw_textured(e, &rect, sizeof rect, *state.textured_rect_pipeline, *glyph);
  });
  for (uint64_t x = 0; x < 4; ++x) {
    // Coverage takes the place of alpha because the record's own alpha is 1. A coverage byte of
    // 128 gives 128 in both green and alpha, while red and blue stay 0.
    const double a = coverage[x] / 255.0;
    expect_pixel_near(pixels, x, 0, {0, over_transparent(1, a), 0, over_transparent(1, a)});
  }
}

// Glyph-sized coverage textures sampled magnified past their last texel
// give that texel, as a clamped texture of their own would, in either
// direction and after an upload that changes only the last column.
TEST_F(GpuTest, SmallCoverageTextureSampledPastItsEdgeGivesItsEdgeTexel) {
  struct Case {
    uint64_t w, h;  // texture
    uint64_t tw, th;  // target, the texture stretched over it
  };
  // One case stretches along x and the other along y, both by 8. At the last of 16 pixels the
  // centre is 15.5 / 8 = 1.94 texels along, past the last texel's centre at 1.5, so the sampler
  // has to clamp there.
  for (const Case c : {Case{2, 1, 16, 1}, Case{1, 2, 1, 16}}) {
    auto glyph = state.device->new_texture({c.w, c.h, gpu::PixelFormat::A8Unorm});
    const uint8_t ramp[2] = {0, 255};
    // The two bytes are one row of two texels in the first case and two rows of one in the second,
    // which is why the stride is c.w.
    glyph->replace_region({{0, 0, 0}, {c.w, c.h, 1}}, 0, ramp, c.w);
    // The texture at its own size (each texel on its pixel) and stretched.
    auto draw = [&](uint64_t w, uint64_t h) {
      auto target = test::new_target(*state.device, w, h);
      const Pixels pixels = draw_and_read(state, *target, [&](auto& e) {
        const shader::TexturedRect rect{{0, 0, static_cast<float>(w), static_cast<float>(h)}, {1, 1, 1, 1}};
        draw_textured(e, &rect, sizeof rect, *state.textured_rect_pipeline, *glyph);
      });
      // The first and last pixels are the ones that lie outside the texel centres when stretched.
      // At the texture's own size they are simply the two texels.
      return std::pair{pixels.at(0, 0), pixels.at(w - 1, h - 1)};
    };
    const auto texels = draw(c.w, c.h);
    EXPECT_EQ(texels.first[3], 0);
    EXPECT_EQ(draw(c.tw, c.th), texels);

    // The last texel alone changes: the edge follows it.
    const uint8_t half = 128;
    // A one-texel upload at the far corner. Anything kept beside the texel to do the clamping has
    // to be refreshed by it as well.
    glyph->replace_region({{c.w - 1, c.h - 1, 0}, {1, 1, 1}}, 0, &half, 1);
    const auto changed = draw(c.w, c.h);
    // Shows that the upload took effect. If it were lost, the comparison below would still hold,
    // with the old texel in both draws.
    EXPECT_NE(changed.second, texels.second);
    EXPECT_EQ(draw(c.tw, c.th), changed);
  }
}

// Draws are merged where they can be: overlapping, translucent draws of one
// pipeline, each with a texture of its own (small ones and a wide one), at
// fractional positions and scales, give the same bytes as the same draws
// made one command buffer at a time, each loading what the last one left.
TEST_F(GpuTest, DrawsInOnePassGiveTheBytesOfTheSameDrawsOneByOne) {
  std::vector<std::unique_ptr<gpu::Texture>> glyphs;
  for (const auto& [w, h] : {std::pair<uint64_t, uint64_t>{7, 9}, {13, 5}, {150, 6}, {5, 11}}) {
    std::vector<uint8_t> coverage(w * h);
    // The cast keeps the low 8 bits, so the pattern wraps: with a width of 7, byte 7 is 259 + 7 =
    // 266, stored as 10. Adding the width gives each texture different bytes.
    for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = static_cast<uint8_t>(i * 37 + w);
    glyphs.push_back(state.device->new_texture({w, h, gpu::PixelFormat::A8Unorm}));
    glyphs.back()->replace_region({{0, 0, 0}, {w, h, 1}}, 0, coverage.data(), w);
  }
  struct Draw {
    // Chooses the pipeline and the buffer. When it is true, `glyph` is not used.
    bool rect;
    size_t glyph;
    float x, y, w, h;
    shader::Color color;
  };
  const std::vector<Draw> draws = {
      {true, 0, 1, 1, 30, 10, {0.2f, 0.4f, 0.9f, 0.7f}},   {true, 0, 4.5f, 3, 12, 9, {1, 0, 0, 0.5f}},
      {false, 0, 2.25f, 1.5f, 14, 18, {1, 1, 1, 0.9f}},    {false, 1, 6.7f, 2, 26, 5, {0, 1, 0.5f, 0.8f}},
      {false, 2, 0.5f, 4.25f, 31, 6.5f, {1, 0.5f, 0, 1}},  {false, 3, 9, 0, 5.5f, 15, {0.3f, 0, 1, 0.6f}},
      {false, 0, 3, 2.75f, 7, 9, {1, 1, 0, 0.75f}},        {true, 0, 0, 8, 32, 4, {0, 0, 0, 0.4f}},
      {false, 1, 11.1f, 7.9f, 13, 5, {1, 0, 1, 1}},
  };
  // Records at increasing offsets, as a pass writes them.
  auto encode = [&](gpu::RenderCommandEncoder& e, size_t first, size_t last) {
    // The index in `draws` sets the offset in either buffer, 40 bytes a step for rectangles and 32
    // for textured ones. Draw 2, the first textured one, therefore sits at byte 64 of its buffer.
    // Both ways of drawing use the same offsets, and no record is overwritten before its commit.
    for (size_t i = first; i < last; ++i) {
      const Draw& d = draws[i];
      if (d.rect) {
        const shader::ClearRect r = record(d.x, d.y, d.w, d.h, d.color);
        std::memcpy(static_cast<uint8_t*>(state.rect_instance_buffer->contents()) + i * 40, &r, 40);
        state.rect_instance_buffer->did_modify_range(i * 40, 40);
        e.set_render_pipeline_state(*state.rect_pipeline);
        e.set_vertex_buffer(*state.rect_instance_buffer, i * 40, 0);
      } else {
        const shader::TexturedRect r{{d.x, d.y, d.w, d.h}, d.color};
        std::memcpy(static_cast<uint8_t*>(state.bitmap_instance_buffer->contents()) + i * 32, &r, 32);
        state.bitmap_instance_buffer->did_modify_range(i * 32, 32);
        e.set_render_pipeline_state(*state.textured_rect_pipeline);
        e.set_vertex_buffer(*state.bitmap_instance_buffer, i * 32, 0);
        e.set_fragment_texture(*glyphs[d.glyph], 0);
      }
      e.draw_primitives(gpu::PrimitiveType::Triangle, 0, 6, 1);
    }
  };
  auto target = test::new_target(*state.device, 32, 20);
  const Pixels together = draw_and_read(state, *target, [&](auto& e) { encode(e, 0, draws.size()); });

  auto one_by_one = test::new_target(*state.device, 32, 20);
  // An empty pass clears the target first, so that the first Load below starts from the same clear
  // pixels as the single pass did.
  draw_and_read(state, *one_by_one, [](auto&) {});
  for (size_t i = 0; i < draws.size(); ++i) {
    gpu::RenderPassDescriptor pass;
    pass.color_attachment(0)->texture = one_by_one.get();
    // Load keeps what the earlier draws left, which the blending of this one needs. With Clear,
    // only the last draw would remain.
    pass.color_attachment(0)->load_action = gpu::LoadAction::Load;
    pass.color_attachment(0)->store_action = gpu::StoreAction::Store;
    auto command_buffer = state.command_queue->command_buffer();
    auto encoder = command_buffer->render_command_encoder(pass);
    encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
    // One draw per command buffer leaves nothing to merge it with.
    encode(*encoder, i, i + 1);
    encoder->end_encoding();
    command_buffer->commit();
    command_buffer->wait_until_completed();
  }
  std::vector<uint8_t> separate(32 * 20 * 4);
  one_by_one->get_bytes(separate.data(), 32 * 4, {{0, 0, 0}, {32, 20, 1}}, 0);
  // Compared byte for byte with no tolerance, since merging must not even change a rounding.
  EXPECT_EQ(together.bytes, separate);
}

// A texture laid over a shared buffer draws into the buffer's bytes: they
// are what a texture of its own gives when read back, and reading the laid
// texture back gives them too.
TEST_F(GpuTest, TextureOverSharedBufferDrawsIntoTheBuffersBytes) {
  constexpr uint64_t kW = 64;
  constexpr uint64_t kH = 21;  // not a multiple of the driver's row rounding
  auto buffer = state.device->new_buffer(kW * kH * 4, gpu::kResourceStorageModeShared);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->length(), kW * kH * 4);
  const auto* bytes = static_cast<const uint8_t*>(buffer->contents());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 4096, 0u);
  // Checked before the pattern is written, because `bytes` and `written` point to the same memory.
  EXPECT_TRUE(std::all_of(bytes, bytes + kW * kH * 4, [](uint8_t b) { return b == 0; }));
  // Bytes written before the texture is made are its pixels.
  auto* written = static_cast<uint8_t*>(buffer->contents());
  // A row is 256 bytes, and i * 7 alone repeats after exactly 256, which would make all rows
  // equal. The i / 251 term shifts each row: row 1 starts at i = 256 with 1792 + 1, stored as 1,
  // so a row out of place is noticed.
  for (size_t i = 0; i < kW * kH * 4; ++i) written[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::vector<uint8_t> pattern(written, written + kW * kH * 4);
  auto laid = buffer->new_texture({kW, kH, gpu::PixelFormat::BGRA8Unorm}, 0, kW * 4);
  ASSERT_NE(laid, nullptr) << "Mesa's llvmpipe takes shared memory for render targets";
  std::vector<uint8_t> before(kW * kH * 4);
  laid->get_bytes(before.data(), kW * 4, {{0, 0, 0}, {kW, kH, 1}}, 0);
  EXPECT_EQ(before, pattern);
  // Laying the texture and reading it must leave the buffer as it was.
  EXPECT_EQ(std::vector<uint8_t>(written, written + kW * kH * 4), pattern);
  auto own = test::new_target(*state.device, kW, kH);

  auto draw = [&](gpu::RenderCommandEncoder& e) {
    // The shapes overlap, are partly translucent and start at a fractional x, so blending and edge
    // coverage both count. The last one runs to x 69 and y 30, past the target's 64 x 21, and is
    // clipped.
    draw_rects(e, {record(3.5f, 2, 50, 15, {0.2f, 0.4f, 0.9f, 0.7f}, 6, true, true),
                   record(0, 10, 64, 11, {1, 0.5f, 0, 0.5f}), record(60, 0, 9, 30, {0, 1, 0, 1})});
  };
  const Pixels reference = draw_and_read(state, *own, draw, {0, 0, 0.25, 0.5});
  // The pass starts with a clear, so the pattern written earlier has no part in the result.
  const Pixels read_back = draw_and_read(state, *laid, draw, {0, 0, 0.25, 0.5});
  // Looks at the buffer's memory itself, while the next check looks at what reading the texture
  // gives.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kW * kH * 4), reference.bytes);
  EXPECT_EQ(read_back.bytes, reference.bytes);
}

// Layouts the driver's own does not match are refused, so that callers
// draw into a texture of their own and read it back.
TEST_F(GpuTest, SharedBufferRefusesTexturesItCannotHold) {
  struct Case {
    const char* name;
    gpu::TextureDescriptor descriptor;
    size_t offset;
    size_t bytes_per_row;
  };
  // Holds 4096 bytes, or 16 rows of 256. Against that, 20 pixels make a row of 80 bytes, not a
  // multiple of 64; 32 pixels need 128 bytes a row, so 256 leaves a gap; and 17 rows of 256 come
  // to 4352.
  auto buffer = state.device->new_buffer(64 * 16 * 4, gpu::kResourceStorageModeShared);
  ASSERT_NE(buffer, nullptr);
  for (const Case& c : {
           Case{"rows not whole cache lines", {20, 16, gpu::PixelFormat::BGRA8Unorm}, 0, 80},
           Case{"rows with a gap", {32, 16, gpu::PixelFormat::BGRA8Unorm}, 0, 256},
           Case{"an offset", {32, 16, gpu::PixelFormat::BGRA8Unorm}, 4096, 128},
           Case{"one byte a pixel", {64, 16, gpu::PixelFormat::A8Unorm}, 0, 64},
           Case{"more than the buffer", {64, 17, gpu::PixelFormat::BGRA8Unorm}, 0, 256},
           Case{"no pixels", {0, 16, gpu::PixelFormat::BGRA8Unorm}, 0, 0},
       }) {
    EXPECT_EQ(buffer->new_texture(c.descriptor, c.offset, c.bytes_per_row), nullptr) << c.name;
  }
  // A layout that fills the buffer exactly is taken, so the refusals above are not simply a buffer
  // that refuses everything.
  EXPECT_NE(buffer->new_texture({64, 16, gpu::PixelFormat::RGBA8Unorm}, 0, 256), nullptr);
  // The same size and stride over managed storage is refused: only shared storage can be drawn
  // into directly.
  auto managed = state.device->new_buffer(64 * 16 * 4, gpu::kResourceStorageModeManaged);
  EXPECT_EQ(managed->new_texture({64, 16, gpu::PixelFormat::BGRA8Unorm}, 0, 256), nullptr);
}

TEST_F(GpuTest, PresentedDrawableReachesThePresenterTopRowFirst) {
  auto layer = gpu::new_layer();
  layer->set_device(*state.device);
  layer->set_pixel_format(gpu::PixelFormat::BGRA8Unorm);
  // Without a size there is no texture to hand out, so the caller gets null and has to cope with
  // it.
  EXPECT_EQ(layer->next_drawable(), nullptr);  // no size yet
  layer->set_drawable_size(5, 3);
  std::vector<uint8_t> presented;
  uint32_t width = 0;
  uint32_t height = 0;
  layer->set_presenter([&](const gpu::PresentedFrame& frame) {
    width = frame.width;
    height = frame.height;
    // Copies the rows with their stride. The size check after commit, 5 x 3 x 4 = 60 bytes,
    // therefore also demands that the rows carry no padding.
    presented.assign(frame.pixels, frame.pixels + frame.bytes_per_row * frame.height);
  });
  for (int frame = 0; frame < 2; ++frame) {  // the second frame reuses the first's texture
    auto drawable = layer->next_drawable();
    ASSERT_NE(drawable, nullptr);
    EXPECT_EQ(drawable->texture().width(), 5u);
    gpu::RenderPassDescriptor pass;
    pass.color_attachment(0)->texture = &drawable->texture();
    pass.color_attachment(0)->load_action = gpu::LoadAction::Clear;
    pass.color_attachment(0)->clear_color = {0, 0, 0, 1};
    // This pass is built by hand, so the test writes the target's size itself, as two 32-bit
    // values. They have to match the drawable, and are bound at vertex buffer index 1 below.
    auto* size = static_cast<uint32_t*>(state.viewport_size_buffer->contents());
    size[0] = 5;
    size[1] = 3;
    state.viewport_size_buffer->did_modify_range(0, 8);
    auto command_buffer = state.command_queue->command_buffer();
    auto encoder = command_buffer->render_command_encoder(pass);
    encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
    draw_rects(*encoder, {record(0, 0, 5, 1, {1, 1, 1, 1})});
    encoder->end_encoding();
    // Asked for before commit, and the frame is expected to have reached the presenter when commit
    // returns, as no wait follows.
    command_buffer->present_drawable(*drawable);
    // Emptied for each frame, so that the second cannot pass on the bytes of the first.
    presented.clear();
    command_buffer->commit();
    ASSERT_EQ(presented.size(), 5u * 3u * 4u);
  }
  EXPECT_EQ(width, 5u);
  EXPECT_EQ(height, 3u);
  EXPECT_EQ(presented[0], 255);       // top row white
  // Each row is 5 x 4 = 20 bytes, so byte 20 is the blue of the second row's first pixel and byte
  // 23 its alpha. Both come from the opaque black clear.
  EXPECT_EQ(presented[5 * 4], 0);     // second row black
  EXPECT_EQ(presented[5 * 4 + 3], 255);
}

TEST_F(GpuTest, LibraryLooksFunctionsUpByName) {
  for (const char* name : {"vertex_rect", "fragment_rect", "vertex_textured_rect", "fragment_textured_rect",
                           "vertex_color_textured_rect", "fragment_color_textured_rect"}) {
    auto function = state.library->new_function_with_name(name);
    ASSERT_NE(function, nullptr) << name;
    EXPECT_EQ(function->name(), name);
  }
  // An unknown name gives null, which lets prepare_pipeline_state's callers be told which function
  // is missing.
  EXPECT_EQ(state.library->new_function_with_name("vertex_nothing"), nullptr);
}

TEST_F(GpuTest, PreparePipelineStateReportsItsErrors) {
  struct Case {
    const char* vertex;
    const char* fragment;
    std::string error;
  };
  // One name is wrong in each case and the other is right, so the message has to name the one at
  // fault.
  for (const Case& c : {Case{"vertex_missing", "fragment_rect", "Function 'vertex_missing' does not exist"},
                        Case{"vertex_rect", "fragment_missing", "Function 'fragment_missing' does not exist"}}) {
    auto result = prepare_pipeline_state(*state.device, *state.library, c.vertex, c.fragment);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // Swapped stages: the device's own description.
  auto swapped = prepare_pipeline_state(*state.device, *state.library, "fragment_rect", "vertex_rect");
  ASSERT_FALSE(swapped.ok());
  EXPECT_FALSE(swapped.error().empty());
  // The same two functions in their proper stages succeed, which leaves the swap as the cause of
  // the failure above.
  auto good = prepare_pipeline_state(*state.device, *state.library, "vertex_rect", "fragment_rect");
  EXPECT_TRUE(good.ok());
}

TEST_F(GpuTest, LibraryDataThatIsNotALibraryIsRefused) {
  // Plain text without a morvane_function line, so there is no function to load.
  const std::string_view garbage = "no functions here";
  auto refused = state.device->new_library_with_data(
      {reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  // The function line is well formed, but the body uses the undeclared `oops`. This gets past the
  // first kind of refusal and fails on the code itself.
  const std::string_view broken = "#pragma morvane_function vertex v\nvec4 v(int vid) { return oops; }\n";
  auto failed = state.device->new_library_with_data(
      {reinterpret_cast<const uint8_t*>(broken.data()), broken.size()});
  ASSERT_FALSE(failed.ok());
  // The error has to quote the function's name, so that a failure in a library of several
  // functions can be traced to one.
  EXPECT_NE(failed.error().find("'v'"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace morvane
