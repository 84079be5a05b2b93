/*
 * Converts a client's VideoFormat and answers questions about the card from its device ID alone,
 * without using the opened card's handle.
 */
#include "card/format.hpp"

namespace morvane::card {

NTV2VideoFormat ntv2_format(VideoFormat format) { return video_format_to_ntv2(format); }

bool can_do_format(const SharedCard& card, VideoFormat format) {
  return NTV2Device_CanDoVideoFormat(card.device_id, ntv2_format(format));
}

FormatDescriptorHandle format_descriptor(VideoFormat format, NTV2FrameBufferFormat frame_buffer_format) {
  // With VANC off, the descriptor's height and byte count cover the picture lines only.
  return FormatDescriptorHandle(ntv2_format(format), frame_buffer_format, NTV2_VANCMODE_OFF);
}

uint32_t frame_store_count(const SharedCard& card) {
  return NTV2Device_GetNumFrameStores(card.device_id);
}

uint32_t output_count(const SharedCard& card) { return NTV2Device_GetNumVideoOutputs(card.device_id); }

}  // namespace morvane::card
