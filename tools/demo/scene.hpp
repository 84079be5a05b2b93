// The demo's broadcast graphics: a procedurally drawn station logo and a
// news lower third for a 1920 x 1080 channel. Shared by the demo and the
// renderer benchmark, so that the benchmark measures what the demo shows.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane/protocol/types.hpp"

namespace morvane::demo {

struct LogoBitmap {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> rgba;  // straight alpha, top row first
};

// The station logo: a rounded badge with a warm gradient and a white "M",
// anti-aliased, `size` x `size` pixels.
LogoBitmap make_logo(uint32_t size);

inline constexpr uint32_t kLogoSize = 132;

// The lower third: name and subtitle bars, an accent stripe, the logo
// (bitmap `logo_id`), a LIVE tag, a clock bug and a ticker. `headline`
// changes the name bar's text, so consecutive lists differ.
std::vector<RenderCommand> lower_third(uint32_t logo_id, const char* headline = nullptr,
                                       const char* clock = "20:45");

}  // namespace morvane::demo
