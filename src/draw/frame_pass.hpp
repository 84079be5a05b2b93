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

// Host memory that a frame is read back into and DMA-written from. Owns its
// bytes (page aligned, zero-filled when made); moving hands them over. Running
// out of memory ends the process.
class HostBuffer {
 public:
  HostBuffer() = default;
  explicit HostBuffer(std::size_t bytes);
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  uint32_t* data() { return data_; }
  const uint32_t* data() const { return data_; }
  std::size_t length() const { return length_; }  // bytes

 private:
  uint32_t* data_ = nullptr;
  std::size_t length_ = 0;
};

// One card channel as the render thread keeps it.
struct RenderChannel {
  // Read-back target and DMA source; locked for DMA while a card is present.
  // length() is fb_w * fb_h * 4.
  HostBuffer host_buffer;
  std::shared_ptr<CommandSlot> command_recv;  // the same slot as ChannelMap's
  uint64_t fb_w = 0;                          // pixels
  uint64_t fb_h = 0;                          // lines
  std::unique_ptr<gpu::Texture> texture;      // BGRA8Unorm, fb_w x fb_h
  // 0 or 1: the channel's frame buffer written next is 2 * num + (1 - toggle).
  uint32_t toggle = 0;
};

using RenderChannels = std::unordered_map<uint32_t, RenderChannel>;

// A BGRA8Unorm render target of w x h on `device`; ends the process when the
// device cannot make it.
std::unique_ptr<gpu::Texture> new_channel_texture(gpu::Device& device, uint64_t w, uint64_t h);

// One pass over `channels`: each channel whose slot holds a list is rendered
// (cleared to transparent black first), read back into its host buffer,
// DMA-written to frame 2 * num + toggle (toggle flipped first) and, after the
// last write of the pass, switched to with CNTV2Card_SetOutputFrame in write
// order. Channels without a new list are not touched. `card` is null without
// a card: channels are then rendered and read back only.
// Returns false on the first failed card operation: pending switches are then
// dropped (for a failed DMA write, none of the pass is switched).
[[nodiscard]] bool frame_pass(RenderChannels& channels, RenderState& state, TextRenderer& text,
                              const BitmapTextures& bitmap_textures, CNTV2Card* card);

}  // namespace morvane::draw
