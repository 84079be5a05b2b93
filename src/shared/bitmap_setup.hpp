// An uploaded bitmap on its way from the control thread to the drawing threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

struct BitmapSetup {
  uint32_t num = 0;  // the bitmap id
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> data;  // width * height * 4 bytes, RGBA, top row first
};

}  // namespace morvane
