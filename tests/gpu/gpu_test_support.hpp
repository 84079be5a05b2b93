// Helpers for drawing on the headless device and reading the target back.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"

namespace morvane::test {

// BGRA8 pixels of a target, top row first.
struct Pixels {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> bytes;

  // {b, g, r, a} of pixel (x, y), y from the top.
  std::array<int, 4> at(uint64_t x, uint64_t y) const {
    const uint8_t* p = &bytes[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

inline std::unique_ptr<gpu::Texture> new_target(gpu::Device& device, uint64_t width, uint64_t height) {
  auto texture = device.new_texture({width, height, gpu::PixelFormat::BGRA8Unorm});
  EXPECT_NE(texture, nullptr);
  return texture;
}

// Clears `target` to `clear`, binds the viewport size buffer at index 1 (filled
// with the target size), runs `draw`, commits, waits and reads the target back.
inline Pixels draw_and_read(RenderState& state, gpu::Texture& target,
                            const std::function<void(gpu::RenderCommandEncoder&)>& draw,
                            gpu::ClearColor clear = {0, 0, 0, 0}) {
  auto* size = static_cast<uint32_t*>(state.viewport_size_buffer->contents());
  size[0] = static_cast<uint32_t>(target.width());
  size[1] = static_cast<uint32_t>(target.height());
  state.viewport_size_buffer->did_modify_range(0, 8);
  gpu::RenderPassDescriptor pass;
  pass.color_attachment(0)->texture = &target;
  pass.color_attachment(0)->load_action = gpu::LoadAction::Clear;
  pass.color_attachment(0)->clear_color = clear;
  pass.color_attachment(0)->store_action = gpu::StoreAction::Store;
  auto command_buffer = state.command_queue->command_buffer();
  {
    auto encoder = command_buffer->render_command_encoder(pass);
    encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
    draw(*encoder);
    encoder->end_encoding();
  }
  command_buffer->commit();
  command_buffer->wait_until_completed();
  Pixels pixels{target.width(), target.height(), std::vector<uint8_t>(target.width() * target.height() * 4)};
  target.get_bytes(pixels.bytes.data(), target.width() * 4,
                   gpu::Region{{0, 0, 0}, {target.width(), target.height(), 1}}, 0);
  return pixels;
}

// Colour bytes may differ by one where GPUs round differently.
inline void expect_pixel_near(const Pixels& pixels, uint64_t x, uint64_t y, std::array<int, 4> bgra) {
  const auto got = pixels.at(x, y);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_LE(std::abs(got[i] - bgra[i]), 1)
        << "pixel (" << x << ", " << y << ") channel " << i << ": got " << got[i] << ", want " << bgra[i];
  }
}

}  // namespace morvane::test
