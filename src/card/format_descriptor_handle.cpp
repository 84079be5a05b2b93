/*
 * Makes one device-library descriptor in the constructor and has the getters ask it again on each
 * call, so no geometry is cached here; descriptor_ frees it with the handle.
 */
#include "card/format_descriptor_handle.hpp"

namespace morvane::card {

FormatDescriptorHandle::FormatDescriptorHandle(NTV2VideoFormat format, NTV2FrameBufferFormat frame_buffer_format,
                                               NTV2VANCMode vanc_mode)
    : descriptor_(new_NTV2FormatDescriptor3(format, frame_buffer_format, vanc_mode)) {}

uint32_t FormatDescriptorHandle::total_bytes() const { return NTV2FormatDescriptor_GetTotalBytes(descriptor_.get()); }
uint32_t FormatDescriptorHandle::raster_width() const {
  return NTV2FormatDescriptor_GetRasterWidth(descriptor_.get());
}
// Would count VANC lines too under a mode that has them; format_descriptor passes
// NTV2_VANCMODE_OFF.
uint32_t FormatDescriptorHandle::full_raster_height() const {
  return NTV2FormatDescriptor_GetFullRasterHeight(descriptor_.get());
}
NTV2VideoFormat FormatDescriptorHandle::video_format() const {
  return NTV2FormatDescriptor_GetVideoFormat(descriptor_.get());
}

}  // namespace morvane::card
