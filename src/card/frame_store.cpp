/*
 * Sets up a channel's frame store and later changes its format. Set-up first looks up both ends of
 * the link from frame buffer to converter, so a channel without them fails before any card setting
 * changes; a format change rewrites the video format alone.
 */
#include "card/frame_store.hpp"

#include "card/format.hpp"

namespace morvane::card {

bool configure_frame_store(CardHandle& handle, uint32_t channel, VideoFormat format) {
  CNTV2Card* card = handle.card();
  const NTV2Channel ch = channel;
  const NTV2OutputCrosspointID fb_xpt =
      CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(ch, true, false);
  if (fb_xpt == NTV2_OUTPUT_CROSSPOINT_INVALID) return false;
  const NTV2InputCrosspointID csc_in = CNTV2SignalRouter_GetCSCInputXptFromChannel(ch, false);
  if (csc_in == NTV2_INPUT_CROSSPOINT_INVALID) return false;
  // The chain stops at the first refusal, so the channel is enabled and connected only once its
  // format and mode are in place.
  return CNTV2Card_SubscribeOutputVerticalEvent(card, ch) &&
         CNTV2Card_SetRegisterWriteMode(card, ch, NTV2_REGWRITE_SYNCTOFRAME) &&
         CNTV2Card_SetVideoFormat(card, ntv2_format(format), false, false, ch) &&
         CNTV2Card_SetFrameBufferFormat(card, ch, NTV2_FBF_ARGB) &&
         CNTV2Card_SetMode(card, ch, NTV2_MODE_DISPLAY) &&
         CNTV2Card_SetFrameBufferOrientation(card, ch, NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN) &&
         CNTV2Card_EnableChannel(card, ch) && CNTV2Card_Connect(card, csc_in, fb_xpt, false);
}

bool set_frame_store_format(CNTV2Card* card, uint32_t channel, const FormatDescriptorHandle& descriptor) {
  return CNTV2Card_SetVideoFormat(card, descriptor.video_format(), false, false, channel);
}

}  // namespace morvane::card
