// One command list turned into draws inside a render pass that the caller has
// opened, and the two helpers the drawing threads share: the viewport size
// buffer and bitmap textures. Every function runs on the calling drawing
// thread with that thread's own RenderState, TextRenderer and textures.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "morvane/protocol/types.hpp"
#include "shared/bitmap_setup.hpp"
#include "text/text_renderer.hpp"

namespace morvane::draw {

// Bitmap id to its texture, one map per drawing thread.
using BitmapTextures = std::unordered_map<uint32_t, std::unique_ptr<gpu::Texture>>;

// Room per pass in RenderState's instance buffers.
inline constexpr size_t kMaxRectRecords = 500;    // ClearRect, 40 bytes each
inline constexpr size_t kMaxBitmapRecords = 500;  // Rect, 16 bytes each

// Records one draw per command, in list order, into `encoder`: Clear, Rect
// and the rounded rectangles through rect_pipeline, Bitmap through
// color_textured_rect_pipeline (ids without a texture are skipped), Text
// through `text_renderer`. Resets the text renderer's glyph counters first,
// also for an empty list. The caller has bound the viewport size buffer at
// vertex buffer 1 and must not start another pass on `state` before the
// command buffer of this one has completed (the records live in its buffers).
// Commands beyond the 500th rectangle-like or the 500th bitmap draw of a pass
// are skipped: nothing is written past the instance buffers.
void render_pass(RenderState& state, TextRenderer& text_renderer,
                 gpu::RenderCommandEncoder& encoder, const std::vector<RenderCommand>& commands,
                 uint64_t width, uint64_t height, const BitmapTextures& bitmap_textures);

// Writes width and height (u32, little-endian) into the first 8 bytes of
// `buffer` and reports them modified.
void update_viewport_size_buffer(gpu::Buffer& buffer, uint32_t width, uint32_t height);

// A new RGBA8Unorm texture of the bitmap's size holding its bytes (rows from
// the top); the caller owns it. A bitmap of zero width or height, or one the
// device cannot hold, gives a texture without pixels, which draws nothing.
std::unique_ptr<gpu::Texture> setup_texture(gpu::Device& device, const BitmapSetup& bitmap);

}  // namespace morvane::draw
