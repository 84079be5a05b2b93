/*
 * Paints a sweep gradient by computing the colour of each raster pixel into an image and wrapping
 * that image as a cairo pattern. The stops are first sorted and mapped onto [0, 1], and the
 * sweep's angles are moved by the same remap so the colours stay in place. Each pixel's angle then
 * becomes t, the extend mode folds it, and the colour lookup interpolates and premultiplies.
 */
#include "text/sweep_gradient.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <cairo.h>

namespace morvane::text {

ColourLine ColourLine::from_stops(std::vector<ColourStop> stops) {
  ColourLine line;
  std::stable_sort(stops.begin(), stops.end(),
                   [](const ColourStop& a, const ColourStop& b) { return a.position < b.position; });
  line.first = stops.front().position;
  line.last = stops.back().position;
  // All stops at one position: a hard edge there, spanning one unit after it.
  if (!(line.last > line.first)) line.last = line.first + 1.0f;
  // Stops at 0.25, 0.5 and 0.75 have a span of 0.5 and move to 0, 0.5 and 1.
  const float span = line.last - line.first;
  for (ColourStop& stop : stops) stop.position = (stop.position - line.first) / span;
  line.stops = std::move(stops);
  return line;
}

uint32_t premultiply(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // Divides by 255 with rounding, using shifts: c = 128 with a = 255 gives t = 32768, then (32768
  // + 128) >> 8 = 128, so full alpha leaves a channel unchanged.
  const auto mul = [a](uint32_t c) {
    const uint32_t t = c * a + 128;
    return (t + (t >> 8)) >> 8;
  };
  return (uint32_t{a} << 24) | (mul(r) << 16) | (mul(g) << 8) | mul(b);
}

float apply_spread(Spread spread, float t) {
  switch (spread) {
    case Spread::Pad: return std::clamp(t, 0.0f, 1.0f);
    case Spread::Repeat: return t - std::floor(t);
    case Spread::Reflect: {
      // Folds t into one period of 2: 1.25 stays and mirrors to 0.75, while -0.25 becomes 1.75 and
      // mirrors to 0.25.
      const float m = t - 2.0f * std::floor(t * 0.5f);  // in [0, 2)
      return m <= 1.0f ? m : 2.0f - m;
    }
  }
  return t;
}

uint32_t colour_line_pixel(const ColourLine& line, float t) {
  const std::vector<ColourStop>& s = line.stops;
  // These two end checks leave t strictly between the first and last stops, so the search below
  // stops early enough for s[i + 1] to exist.
  if (t <= s.front().position) return premultiply(s.front().r, s.front().g, s.front().b, s.front().a);
  if (t >= s.back().position) return premultiply(s.back().r, s.back().g, s.back().b, s.back().a);
  // The last stop at or before t; at a hard edge t takes the later colour.
  std::size_t i = 0;
  while (i + 1 < s.size() && s[i + 1].position <= t) ++i;
  const ColourStop& a = s[i];
  const ColourStop& b = s[i + 1];
  // The search ended with b.position above t and a.position at or below it, so the divisor is
  // positive even beside a hard edge.
  const float f = (t - a.position) / (b.position - a.position);
  const auto mix = [f](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>(std::lround(static_cast<float>(x) + (static_cast<float>(y) - x) * f));
  };
  return premultiply(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a));
}

_cairo_pattern* make_sweep_pattern(Point centre, float start_angle, float end_angle, const ColourLine& line,
                                   Spread spread, const _cairo_matrix& raster_to_paint, int32_t width,
                                   int32_t height) {
  // A line from 0.25 to 0.75 on a sweep of 0 to 360 degrees gives start 90 and end 270.
  const float start = line.at_first(start_angle, end_angle);
  const float end = line.at_last(start_angle, end_angle);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo wants a flush before its pixels are written directly and a mark_dirty afterwards.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const float span = end - start;
  for (int32_t y = 0; data != nullptr && y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int32_t x = 0; x < width; ++x) {
      double px = x + 0.5;
      double py = y + 0.5;
      cairo_matrix_transform_point(&raster_to_paint, &px, &py);
      const auto dx = static_cast<float>(px - centre.x);
      const auto dy = static_cast<float>(py - centre.y);
      float angle = std::atan2(dy, dx) * (180.0f / std::numbers::pi_v<float>);
      if (angle < 0.0f) angle += 360.0f;
      // A tiny negative angle plus 360 can round to exactly 360 in float; this brings it back to
      // 0.
      if (angle >= 360.0f) angle -= 360.0f;
      float t;
      if (span != 0.0f) {
        // A backward sweep works too, as both signs flip: from 270 to 90, angle 180 gives -90 /
        // -180 = 0.5.
        t = apply_spread(spread, (angle - start) / span);
      } else if (spread == Spread::Pad) {
        t = angle < start ? 0.0f : 1.0f;
      } else {
        row[x] = 0;  // an empty sweep repeats nothing
        continue;
      }
      row[x] = colour_line_pixel(line, t);
    }
  }
  cairo_surface_mark_dirty(surface);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
  // The pattern holds its own reference to the surface, so only the local one is dropped here.
  cairo_surface_destroy(surface);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  return pattern;
}

}  // namespace morvane::text
