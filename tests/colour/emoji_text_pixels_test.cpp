// An emoji in a text command, drawn through the text renderer on the headless
// GPU, arrives in colour inside the rectangle its record gives.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvane::text
