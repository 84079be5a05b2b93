#include "renderer/channel_setup.hpp"

#include <utility>

#include "morvane/wrapper/ntv2_adapter.h"

namespace morvane {

namespace {

// The card side: frame store RGB output into the converter's video input.
bool configure_frame_store(CNTV2Card* card, NTV2Channel ch, NTV2VideoFormat ntv2) {
  const NTV2OutputCrosspointID fb_xpt =
      CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(ch, true, false);
  if (fb_xpt == NTV2_OUTPUT_CROSSPOINT_INVALID) return false;
  const NTV2InputCrosspointID csc_in = CNTV2SignalRouter_GetCSCInputXptFromChannel(ch, false);
  if (csc_in == NTV2_INPUT_CROSSPOINT_INVALID) return false;
  return CNTV2Card_SubscribeOutputVerticalEvent(card, ch) &&
         CNTV2Card_SetRegisterWriteMode(card, ch, NTV2_REGWRITE_SYNCTOFRAME) &&
         CNTV2Card_SetVideoFormat(card, ntv2, false, false, ch) &&
         CNTV2Card_SetFrameBufferFormat(card, ch, NTV2_FBF_ARGB) &&
         CNTV2Card_SetMode(card, ch, NTV2_MODE_DISPLAY) &&
         CNTV2Card_SetFrameBufferOrientation(card, ch, NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN) &&
         CNTV2Card_EnableChannel(card, ch) && CNTV2Card_Connect(card, csc_in, fb_xpt, false);
}

}  // namespace

Result<void, Error> setup_channel(Renderer& r, uint32_t channel) {
  if (!r.current_format) return failure(Error::ConfigurationError);
  const NTV2VideoFormat ntv2 = video_format_to_ntv2(*r.current_format);
  const FormatDescriptorHandle descriptor(ntv2, NTV2_FBF_ARGB, NTV2_VANCMODE_OFF);

  const bool card_channel =
      r.card_handle && NTV2Device_GetNumFrameStores(r.card_handle->device_id) > channel;
  if (card_channel && !configure_frame_store(r.card_handle->card->card(), channel, ntv2)) {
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

}  // namespace morvane
