// Owning handle for one raster-geometry descriptor of the device library.
#pragma once

#include <cstdint>
#include <memory>

#include "morvane/wrapper/ntv2_adapter.h"

namespace morvane::card {

// Owns one format descriptor from new_NTV2FormatDescriptor3, alone. It may
// move to another thread, but is never shared.
class FormatDescriptorHandle {
 public:
  FormatDescriptorHandle(NTV2VideoFormat format, NTV2FrameBufferFormat frame_buffer_format,
                         NTV2VANCMode vanc_mode);

  // Bytes of one frame.
  uint32_t total_bytes() const;
  // Pixels per line.
  uint32_t raster_width() const;
  // Lines per frame.
  uint32_t full_raster_height() const;
  NTV2VideoFormat video_format() const;
  const NTV2FormatDescriptor* get() const { return descriptor_.get(); }

 private:
  struct Deleter {
    void operator()(NTV2FormatDescriptor* d) const { delete_NTV2FormatDescriptor(d); }
  };
  std::unique_ptr<NTV2FormatDescriptor, Deleter> descriptor_;
};

}  // namespace morvane::card
