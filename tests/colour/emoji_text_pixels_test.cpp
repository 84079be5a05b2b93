// An emoji in a text command, drawn through the text renderer on the headless
// GPU, arrives in colour inside the rectangle its record gives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "gpu/shader_types.hpp"
#include "text/text_renderer.hpp"

namespace morvane::text {
namespace {

constexpr uint32_t kWidth = 200;
constexpr uint32_t kHeight = 120;

std::vector<uint8_t> draw_pass(RenderState& state, TextRenderer& renderer, const RenderText& command) {
  gpu::TextureDescriptor d;
  d.width = kWidth;
  d.height = kHeight;
  d.pixel_format = gpu::PixelFormat::BGRA8Unorm;
  std::unique_ptr<gpu::Texture> target = state.device->new_texture(d);
  const uint32_t viewport[2] = {kWidth, kHeight};
  std::memcpy(state.viewport_size_buffer->contents(), viewport, sizeof viewport);
  state.viewport_size_buffer->did_modify_range(0, sizeof viewport);
  gpu::RenderPassDescriptor pass;
  pass.color_attachment(0)->texture = target.get();
  pass.color_attachment(0)->load_action = gpu::LoadAction::Clear;
  pass.color_attachment(0)->store_action = gpu::StoreAction::Store;
  std::unique_ptr<gpu::CommandBuffer> commands = state.command_queue->command_buffer();
  {
    std::unique_ptr<gpu::RenderCommandEncoder> encoder = commands->render_command_encoder(pass);
    encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
    renderer.reset_instances();
    renderer.render_text(command, *encoder, state);
    encoder->end_encoding();
  }
  {
    std::unique_ptr<gpu::BlitCommandEncoder> blit = commands->blit_command_encoder();
    blit->synchronize_resource(*target);
    blit->end_encoding();
  }
  commands->commit();
  commands->wait_until_completed();
  std::vector<uint8_t> bgra(size_t{kWidth} * kHeight * 4);
  gpu::Region region;
  region.size = {kWidth, kHeight, 1};
  target->get_bytes(bgra.data(), kWidth * 4, region, 0);
  return bgra;
}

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
  const std::vector<uint8_t> frame = draw_pass(state, renderer, command);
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
