// The one descriptor figure the adapter does not pass on, straight from the
// library (whose headers cannot share a file with the adapter's).
#include <ntv2formatdescriptor.h>

#include "library_line_pitch.hpp"

namespace morvane::test {

uint32_t library_bytes_per_row(uint32_t format, uint32_t frame_buffer_format) {
  const NTV2FormatDescriptor d(static_cast<NTV2VideoFormat>(format),
                               static_cast<NTV2FrameBufferFormat>(frame_buffer_format), NTV2_VANCMODE_OFF);
  return d.GetBytesPerRow();
}

}  // namespace morvane::test
