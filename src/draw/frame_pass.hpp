// The render thread's record of a card channel and the frame pass that turns
// each channel's newest command list into a frame on the card. Render thread
// only: every GPU object here belongs to that thread's device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "gpu/gpu.hpp"
#include "gpu/render_state.hpp"
#include "draw/render_pass.hpp"
#include "shared/shared_state.hpp"
#include "text/text_renderer.hpp"
#include "morvane/wrapper/ntv2_adapter.h"

namespace morvane::draw {

// One card channel as the render thread keeps it.
struct RenderChannel {
  // The frame: a shared buffer of the render thread's device that the card
  // DMA-reads, fb_w * fb_h * 4 bytes (page aligned, zero-filled when made);
  // locked for DMA while a card is present.
  std::unique_ptr<gpu::Buffer> host_buffer;
  std::shared_ptr<CommandSlot> command_recv;  // the same slot as ChannelMap's
  uint64_t fb_w = 0;                          // pixels
  uint64_t fb_h = 0;                          // lines
  // BGRA8Unorm, fb_w x fb_h: laid over host_buffer's bytes where the device
  // can, so that drawing is the frame's only write; else a texture of its
  // own, read back into host_buffer after drawing.
  std::unique_ptr<gpu::Texture> texture;
  bool texture_in_host_buffer = false;
  // 0 or 1: the channel's frame buffer written next is 2 * num + (1 - toggle).
  uint32_t toggle = 0;

  uint32_t* host_words() const { return static_cast<uint32_t*>(host_buffer->contents()); }
  uint64_t host_bytes() const { return host_buffer->length(); }
};

using RenderChannels = std::unordered_map<uint32_t, RenderChannel>;

// Gives `channel` a frame of w x h on `device`: host buffer and texture (the
// old ones go). Ends the process when the device cannot make them.
void make_channel_frame(gpu::Device& device, RenderChannel& channel, uint64_t w, uint64_t h);

// One pass over `channels`: each channel whose slot holds a list is rendered
// (cleared to transparent black first) into its host buffer (drawn there or
// read back into it), DMA-written to frame 2 * num + toggle (toggle flipped
// first) and, after the last write of the pass, switched to with
// CNTV2Card_SetOutputFrame in write order. Channels without a new list are
// not touched. `card` is null without a card: channels are then only
// rendered.
// Returns false on the first failed card operation: pending switches are then
// dropped (for a failed DMA write, none of the pass is switched).
[[nodiscard]] bool frame_pass(RenderChannels& channels, RenderState& state, TextRenderer& text,
                              const BitmapTextures& bitmap_textures, CNTV2Card* card);

}  // namespace morvane::draw
