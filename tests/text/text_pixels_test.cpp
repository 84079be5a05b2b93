// A word drawn on the headless GPU: each glyph's pixels come from its own
// coverage bitmap, tinted and blended, at the place its record says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "gpu/shader_types.hpp"
#include "text/text_renderer.hpp"
#include "text_pass.hpp"

namespace morvane::text {
namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 96;

struct Frame {
  std::vector<uint8_t> bgra;
  uint8_t alpha(int x, int y) const {
    if (x < 0 || y < 0 || x >= static_cast<int>(kWidth) || y >= static_cast<int>(kHeight)) return 0;
    return bgra[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4 + 3];
  }
};

Frame draw_pass(RenderState& state, TextRenderer& renderer, const RenderText& command) {
  return Frame{testing::draw_text_pass(state, renderer, command, kWidth, kHeight)};
}

TEST(TextPixels, WordMatchesItsGlyphBitmaps) {
  RenderState state = RenderState::create();
  TextRenderer renderer = TextRenderer::create(*state.device);
  RenderText command;
  command.x = 12;
  command.y = 64;
  command.text = "Hot";
  command.color = {255, 255, 255, 255};
  command.size = 48;
  command.max_width = 300;
  const Frame frame = draw_pass(state, renderer, command);
  ASSERT_EQ(renderer.mono_instance_count, 3u);

  // Each record's texture: find it in the cache by its size, and compare the
  // frame's alpha (the key) under the record's rectangle with the coverage.
  std::vector<uint8_t> covered(size_t{kWidth} * kHeight, 0);
  for (size_t n = 0; n < renderer.mono_instance_count; ++n) {
    shader::TexturedRect r;
    std::memcpy(&r, static_cast<const uint8_t*>(renderer.mono_instance_buffer->contents()) + 32 * n, sizeof r);
    const gpu::Texture* texture = nullptr;
    for (const auto& [key, t] : renderer.mono_glyph_cache) {
      if (static_cast<float>(t->width()) == r.rect.w && static_cast<float>(t->height()) == r.rect.h) {
        texture = t.get();
      }
    }
    ASSERT_NE(texture, nullptr);
    std::vector<uint8_t> coverage(texture->width() * texture->height());
    gpu::Region region;
    region.size = {texture->width(), texture->height(), 1};
    texture->get_bytes(coverage.data(), texture->width(), region, 0);

    // Glyph pens carry fractions of a pixel, so a frame pixel sees one of
    // the two texels its centre falls between (nearest) or a blend of them
    // (linear): its alpha lies between theirs.
    auto cov = [&](int64_t tx, int64_t ty) -> double {
      if (tx < 0 || ty < 0 || tx >= static_cast<int64_t>(texture->width()) ||
          ty >= static_cast<int64_t>(texture->height())) {
        return 0.0;
      }
      return coverage[static_cast<size_t>(ty) * texture->width() + static_cast<size_t>(tx)] / 255.0;
    };
    const int x_first = static_cast<int>(std::floor(r.rect.x));
    const int y_first = static_cast<int>(r.rect.y);
    ASSERT_EQ(static_cast<float>(y_first), r.rect.y);  // baseline and bearings are whole pixels
    int mismatches = 0;
    for (int y = y_first; y < y_first + static_cast<int>(texture->height()); ++y) {
      for (int x = x_first; x <= x_first + static_cast<int>(texture->width()); ++x) {
        const double u = x + 0.5 - static_cast<double>(r.rect.x);
        const auto t0 = static_cast<int64_t>(std::floor(u - 0.5));
        const double c0 = cov(t0, y - y_first);
        const double c1 = cov(t0 + 1, y - y_first);
        const double lo = std::min(c0, c1) * 255.0;
        const double hi = std::max(c0, c1) * 255.0;
        const int a = frame.alpha(x, y);
        if (a < lo - 3 || a > hi + 3) ++mismatches;
        if (x >= 0 && y >= 0 && x < static_cast<int>(kWidth) && y < static_cast<int>(kHeight)) {
          covered[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] = 1;
        }
      }
    }
    // Neighbouring glyph boxes may overlap; allow the pixels where they do.
    EXPECT_LT(mismatches, static_cast<int>(texture->width() * texture->height() / 50 + 2)) << "glyph " << n;
  }
  // Nothing outside the glyph boxes.
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      if (!covered[y * kWidth + x]) {
        ASSERT_EQ(frame.alpha(static_cast<int>(x), static_cast<int>(y)), 0) << x << "," << y;
      }
    }
  }
  // And ink was drawn at all.
  uint64_t ink = 0;
  for (size_t i = 3; i < frame.bgra.size(); i += 4) ink += frame.bgra[i];
  EXPECT_GT(ink, 255u * 100u);
}

}  // namespace
}  // namespace morvane::text

namespace morvane::text {
namespace {

TEST(TextPixels, EmojiLandsInsideItsRecord) {
  RenderState state = RenderState::create();
  TextRenderer renderer = TextRenderer::create(*state.device);
  RenderText command;
  command.x = 40;
  command.y = 70;
  command.text = "\xF0\x9F\x98\x80";  // U+1F600
  command.color = {255, 255, 255, 255};
  command.size = 48;
  command.max_width = 300;
  const Frame frame = draw_pass(state, renderer, command);
  if (renderer.colour_instance_count == 0) GTEST_SKIP() << "colour glyphs are not drawn in this build";

  shader::Rect r;
  std::memcpy(&r, renderer.colour_instance_buffer->contents(), sizeof r);
  const int x0 = static_cast<int>(std::floor(r.x));
  const int y0 = static_cast<int>(std::floor(r.y));
  const int x1 = static_cast<int>(std::ceil(r.x + r.w));
  const int y1 = static_cast<int>(std::ceil(r.y + r.h));
  uint64_t inside = 0;
  for (int y = 0; y < static_cast<int>(kHeight); ++y) {
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      if (in) {
        inside += frame.alpha(x, y) > 128 ? 1 : 0;
      } else {
        ASSERT_EQ(frame.alpha(x, y), 0) << x << "," << y;
      }
    }
  }
  // The face of U+1F600 fills most of its box.
  EXPECT_GT(inside, static_cast<uint64_t>(r.w * r.h / 3));
  // It is mostly yellow: over the box, red and green well above blue.
  uint64_t sum[3] = {0, 0, 0};
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const size_t at = (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4;
      for (int c = 0; c < 3; ++c) sum[c] += frame.bgra[at + static_cast<size_t>(c)];
    }
  }
  EXPECT_GT(sum[2], sum[0] * 2);  // red over blue
  EXPECT_GT(sum[1], sum[0] * 2);  // green over blue
}

}  // namespace
}  // namespace morvane::text
