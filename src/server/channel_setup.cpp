#include "server/channel_setup.hpp"

#include <utility>

#include "card/format.hpp"
#include "card/frame_store.hpp"

namespace morvane::server {

Result<void, Error> setup_channel(Renderer& r, uint32_t channel) {
  if (!r.current_format) return failure(Error::ConfigurationError);
  const card::FormatDescriptorHandle descriptor =
      card::format_descriptor(*r.current_format, NTV2_FBF_ARGB);

  const bool card_channel = r.card_handle && card::frame_store_count(*r.card_handle) > channel;
  if (card_channel && !card::configure_frame_store(*r.card_handle->card, channel, *r.current_format)) {
    return failure(Error::ConfigurationError);
  }

  auto slot = std::make_shared<CommandSlot>();
  SharedFlag should_render = make_flag();
  auto [done_tx, done_rx] = make_setup_signal();
  ChannelSetup setup{
      .num = channel,
      .command_recv = slot,
      .fb_w = descriptor.raster_width(),
      .fb_h = descriptor.full_raster_height(),
      .internal_only = !card_channel,
      .setup_done = std::move(done_tx),
      .should_render = should_render,
  };
  if (r.channel_setup_sender.send(std::move(setup))) return failure(Error::ConfigurationError);

  r.channels->insert(channel, ChannelEntry{std::move(slot), std::move(should_render)});

  // A signal that closes unsent means the render thread ended with this
  // set-up unforwarded: a card failure while it handled it, or its teardown
  // dropping it still queued. Either way the render thread is gone, as when
  // the send itself fails.
  if (!done_rx.recv()) return failure(Error::ConfigurationError);
  return {};
}

}  // namespace morvane::server
