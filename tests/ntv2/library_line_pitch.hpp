#pragma once

#include <cstdint>

namespace morvane::test {

// Bytes per line of a format in a pixel format, without ancillary lines, as
// the device library's format descriptor gives them.
uint32_t library_bytes_per_row(uint32_t format, uint32_t frame_buffer_format);

}  // namespace morvane::test
