// Drawing one text command in a render pass of its own on the headless GPU
// device, for tests and benchmarks. Call on the thread that made `state`.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "text/text_renderer.hpp"

namespace morvane::text::testing {

// A BGRA8 target of the given size, with the viewport buffer set to match.
inline std::unique_ptr<gpu::Texture> new_pass_target(RenderState& state, uint32_t width, uint32_t height) {
  gpu::TextureDescriptor d;
  d.width = width;
  d.height = height;
  d.pixel_format = gpu::PixelFormat::BGRA8Unorm;
  std::unique_ptr<gpu::Texture> target = state.device->new_texture(d);
  const uint32_t viewport[2] = {width, height};
  std::memcpy(state.viewport_size_buffer->contents(), viewport, sizeof viewport);
  state.viewport_size_buffer->did_modify_range(0, sizeof viewport);
  return target;
}

// Clears a width x height target to transparent, draws `command` after
// reset_instances, waits for the GPU and returns the BGRA8 pixels, top row first.
inline std::vector<uint8_t> draw_text_pass(RenderState& state, TextRenderer& renderer, const RenderText& command,
                                           uint32_t width, uint32_t height) {
  std::unique_ptr<gpu::Texture> target = new_pass_target(state, width, height);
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
  std::vector<uint8_t> bgra(size_t{width} * height * 4);
  gpu::Region region;
  region.size = {width, height, 1};
  target->get_bytes(bgra.data(), size_t{width} * 4, region, 0);
  return bgra;
}

}  // namespace morvane::text::testing
