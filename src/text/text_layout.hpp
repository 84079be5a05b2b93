// The arithmetic of text placement: alignment offsets, the fitted size and
// the number conversions drawing relies on. Pure functions, any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "morvane/protocol/types.hpp"

namespace morvane::text {

// f32 to integer: NaN gives 0, out-of-range values the type's limits,
// everything else truncated toward zero.
template <typename Int>
Int saturate_cast(float v) {
  if (std::isnan(v)) return 0;
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // Compared in double, which holds every 32-bit limit exactly.
  if (static_cast<double>(v) <= static_cast<double>(lo)) return lo;
  if (static_cast<double>(v) >= static_cast<double>(hi)) return hi;
  return static_cast<Int>(v);
}

// A 26.6 fixed-point value in pixels.
inline float from_26_6(int64_t v) { return static_cast<float>(v) * 0.015625f; }
// A 26.6 value divided by 64 as an integer (toward zero), then to f32.
inline float truncated_26_6(int64_t v) { return static_cast<float>(v / 64); }

struct Alignment {
  int32_t offset = 0;    // pixels right of `x`, never negative
  bool rescale = false;  // whether the text is squeezed or stretched to max_width
};

// `width` is W (the measured width), `max_width` is M (max_width's low 32
// bits read as signed); M - W wraps like 32-bit hardware arithmetic.
inline Alignment align(FontAlignment alignment, int32_t width, int32_t max_width) {
  const int32_t room =
      static_cast<int32_t>(static_cast<uint32_t>(max_width) - static_cast<uint32_t>(width));
  const bool too_wide = width > max_width;
  switch (alignment) {
    case FontAlignment::Left: return {0, too_wide};
    case FontAlignment::Center: return {room / 2 > 0 ? room / 2 : 0, too_wide};
    case FontAlignment::Right: return {room > 0 ? room : 0, too_wide};
    case FontAlignment::Fit: return {0, true};
  }
  return {0, too_wide};
}

struct Fit {
  uint32_t fitted_size = 0;      // P: the text face's horizontal pixel size
  bool rescaled = false;         // false when P came out 0 (nothing is rescaled)
  float vertical_stretch = 1.0f;  // size / P for emoji, 1 without a rescale
};

// The fitted size for a text measured `total` pixels wide that must span
// `max_width` pixels at pixel size `size`.
inline Fit fit(uint64_t max_width, float total, uint64_t size) {
  const float factor = static_cast<float>(max_width) / total;
  const uint32_t p = saturate_cast<uint32_t>(factor * static_cast<float>(size));
  if (p == 0) return {static_cast<uint32_t>(size), false, 1.0f};
  return {p, true, static_cast<float>(size) / static_cast<float>(p)};
}

// No rescale: P is the low 32 bits of the requested size.
inline Fit no_fit(uint64_t size) { return {static_cast<uint32_t>(size), false, 1.0f}; }

}  // namespace morvane::text
