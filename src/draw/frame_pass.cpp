#include "draw/frame_pass.hpp"

#include <vector>

#include <fmt/format.h>

#include "log/fatal.hpp"

namespace morvane::draw {

void make_channel_frame(gpu::Device& device, RenderChannel& channel, uint64_t w, uint64_t h) {
  channel.texture.reset();
  channel.host_buffer = device.new_buffer(w * h * 4, gpu::kResourceStorageModeShared);
  if (!channel.host_buffer) fatal(fmt::format("memory allocation of {} bytes failed", w * h * 4));
  gpu::TextureDescriptor descriptor;
  descriptor.width = w;
  descriptor.height = h;
  descriptor.pixel_format = gpu::PixelFormat::BGRA8Unorm;
  channel.texture = channel.host_buffer->new_texture(descriptor, 0, w * 4);
  channel.texture_in_host_buffer = channel.texture != nullptr;
  if (!channel.texture) channel.texture = device.new_texture(descriptor);
  if (!channel.texture) fatal(fmt::format("Unable to create channel texture of {} x {}", w, h));
  channel.fb_w = w;
  channel.fb_h = h;
}

bool frame_pass(RenderChannels& channels, RenderState& state, TextRenderer& text,
                const BitmapTextures& bitmap_textures, CNTV2Card* card) {
  // Every channel's pass is committed before the first wait, so that the GPU
  // draws one channel while this thread encodes the next and reads back and
  // writes out the one before. The viewport and instance buffers are shared
  // by the channels: rewriting them is safe as soon as the pass that read
  // them is committed, since the GPU reads a buffer as it stands at commit.
  // A channel's command buffer, description and encoders live from its
  // encoding to its write.
  struct PendingOutputFrame {
    uint32_t channel;
    uint32_t toggle;
    RenderChannel* record;
    std::unique_ptr<gpu::CommandBuffer> command_buffer;
  };
  std::vector<PendingOutputFrame> pending_output_frames;
  pending_output_frames.reserve(channels.size());

  for (auto& [num, channel] : channels) {
    std::optional<CommandList> list = channel.command_recv->take();
    if (!list) continue;

    update_viewport_size_buffer(*state.viewport_size_buffer, static_cast<uint32_t>(channel.fb_w),
                                static_cast<uint32_t>(channel.fb_h));
    gpu::RenderPassDescriptor pass;
    gpu::RenderPassColorAttachmentDescriptor* attachment = pass.color_attachment(0);
    if (attachment == nullptr) fatal("Render pass description has no color attachment 0");
    attachment->texture = channel.texture.get();
    attachment->load_action = gpu::LoadAction::Clear;
    attachment->clear_color = gpu::ClearColor{0.0, 0.0, 0.0, 0.0};
    attachment->store_action = gpu::StoreAction::Store;

    std::unique_ptr<gpu::CommandBuffer> command_buffer = state.command_queue->command_buffer();
    {
      std::unique_ptr<gpu::RenderCommandEncoder> encoder = command_buffer->render_command_encoder(pass);
      encoder->set_vertex_buffer(*state.viewport_size_buffer, 0, 1);
      render_pass(state, text, *encoder, *list, channel.fb_w, channel.fb_h, bitmap_textures);
      encoder->end_encoding();
    }
    {
      std::unique_ptr<gpu::BlitCommandEncoder> blit = command_buffer->blit_command_encoder();
      blit->synchronize_resource(*channel.texture);
      blit->end_encoding();
    }
    command_buffer->commit();
    pending_output_frames.push_back({num, 0, &channel, std::move(command_buffer)});
  }

  for (PendingOutputFrame& p : pending_output_frames) {
    RenderChannel& channel = *p.record;
    p.command_buffer->wait_until_completed();
    if (!channel.texture_in_host_buffer) {
      channel.texture->get_bytes(channel.host_words(), channel.fb_w * 4,
                                 gpu::Region{gpu::Origin{0, 0, 0}, gpu::Size{channel.fb_w, channel.fb_h, 1}},
                                 0);
    }
    p.command_buffer.reset();
    channel.toggle = 1 - channel.toggle;
    p.toggle = channel.toggle;
    if (card != nullptr && !CNTV2Card_DMAWriteFrame(card, 2 * p.channel + channel.toggle,
                                                    channel.host_words(), channel.host_bytes())) {
      return false;
    }
  }

  // All switches after the last write, so that the channels of one pass go
  // out together at the same frame boundary when the pass is quick enough.
  if (card != nullptr) {
    for (const PendingOutputFrame& p : pending_output_frames) {
      if (!CNTV2Card_SetOutputFrame(card, p.channel, 2 * p.channel + p.toggle)) return false;
    }
  }
  return true;
}

}  // namespace morvane::draw
