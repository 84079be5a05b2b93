// An emoji in a text command, drawn through the text renderer on the headless
// GPU, arrives in colour inside the rectangle its record gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "gpu/shader_types.hpp"
#include "text/text_renderer.hpp"
#include "text_pass.hpp"

namespace morvane::text {
namespace {

constexpr uint32_t kWidth = 200;
constexpr uint32_t kHeight = 120;

TEST(EmojiTextPixels, GrinningFaceDrawsInColourInItsRectangle) {
  if (!MORVANE_FREETYPE_HAS_COLRV1) GTEST_SKIP() << "FreeType without COLRv1; run scripts/setup";
  RenderState state = RenderState::create();
  TextRenderer renderer = TextRenderer::create(*state.device);
  RenderText command;
  command.x = 20;
  command.y = 90;
  command.text = "a\U0001F600";
  command.color = {255, 255, 255, 255};
  command.size = 64;
  command.max_width = 180;
  const std::vector<uint8_t> frame = testing::draw_text_pass(state, renderer, command, kWidth, kHeight);
  ASSERT_EQ(renderer.colour_instance_count, 1u);
  shader::Rect r;
  std::memcpy(&r, renderer.colour_instance_buffer->contents(), sizeof r);

  int yellow = 0, outside_colour = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = &frame[(size_t{y} * kWidth + x) * 4];
      const bool is_yellow = p[2] > 180 && p[1] > 120 && p[0] < 90 && p[3] > 100;  // B, G, R, A in memory
      const bool inside = x + 1.0f >= r.x && x <= r.x + r.w && y + 1.0f >= r.y && y <= r.y + r.h;
      if (is_yellow && inside) ++yellow;
      if (is_yellow && !inside) ++outside_colour;
    }
  }
  EXPECT_GT(yellow, 1000);  // most of a 64 px face
  EXPECT_EQ(outside_colour, 0);
}

// The translucent lenses of U+1F453: where the glyph's raster is even (so
// that sampling between texels changes nothing) the frame holds the raster's
// premultiplied pixel, colour and alpha, over a transparent target.
TEST(EmojiTextPixels, TranslucentColourGlyphLandsAsItsPremultipliedPixels) {
  if (!MORVANE_FREETYPE_HAS_COLRV1) GTEST_SKIP() << "FreeType without COLRv1; run scripts/setup";
  constexpr uint32_t kW = 400, kH = 300;
  RenderState state = RenderState::create();
  TextRenderer renderer = TextRenderer::create(*state.device);
  RenderText command;
  command.x = 20;
  command.y = 240;
  command.text = "\U0001F453";
  command.color = {255, 255, 255, 255};
  command.size = 256;
  command.max_width = 1000;  // nothing squeezed
  const std::vector<uint8_t> frame = testing::draw_text_pass(state, renderer, command, kW, kH);
  ASSERT_EQ(renderer.colour_instance_count, 1u);
  ASSERT_EQ(renderer.colour_glyph_cache.size(), 1u);
  const gpu::Texture& texture = *renderer.colour_glyph_cache.begin()->second;
  const auto tw = static_cast<int64_t>(texture.width()), th = static_cast<int64_t>(texture.height());
  std::vector<uint8_t> texels(static_cast<size_t>(tw * th * 4));
  texture.get_bytes(texels.data(), static_cast<size_t>(tw) * 4, {{0, 0, 0}, {texture.width(), texture.height(), 1}}, 0);
  shader::Rect r;
  std::memcpy(&r, renderer.colour_instance_buffer->contents(), sizeof r);
  ASSERT_EQ(r.w, static_cast<float>(tw));
  ASSERT_EQ(r.h, static_cast<float>(th));

  auto texel = [&](int64_t x, int64_t y) { return &texels[static_cast<size_t>((y * tw + x) * 4)]; };
  int checked = 0, wrong = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // The texel under the pixel's centre, and its neighbours all round.
      const auto tx = static_cast<int64_t>(std::floor(x + 0.5f - r.x));
      const auto ty = static_cast<int64_t>(std::floor(y + 0.5f - r.y));
      if (tx < 1 || ty < 1 || tx >= tw - 1 || ty >= th - 1) continue;
      const uint8_t* t = texel(tx, ty);
      if (t[3] < 20 || t[3] > 235) continue;  // translucent only
      bool even = true;
      for (int dy = -1; dy <= 1 && even; ++dy) {
        for (int dx = -1; dx <= 1 && even; ++dx) even = std::memcmp(texel(tx + dx, ty + dy), t, 4) == 0;
      }
      if (!even) continue;
      ++checked;
      const uint8_t* p = &frame[(size_t{y} * kW + x) * 4];
      for (int i = 0; i < 4; ++i) wrong += std::abs(p[i] - t[i]) > 2 ? 1 : 0;
    }
  }
  EXPECT_GT(checked, 500) << "the lenses are translucent and even";
  EXPECT_EQ(wrong, 0) << "of " << checked << " pixels";
}

}  // namespace
}  // namespace morvane::text
