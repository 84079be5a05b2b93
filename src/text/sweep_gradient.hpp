// Gradient colour lines for the colour rasteriser, and the sweep gradient
// that cairo 1.16 lacks, computed per pixel into an image source.
#pragma once

#include <cstdint>
#include <vector>

#include "text/colour_graph.hpp"

struct _cairo_pattern;
struct _cairo_matrix;

namespace morvane::text {

// A colour line with its stops sorted (stably, so equal positions keep their
// order and make a hard edge) and mapped onto [0, 1]; `first` and `last` are
// the original positions of the ends, for moving the gradient's geometry so
// the stops still land where they were. Needs at least one stop.
struct ColourLine {
  std::vector<ColourStop> stops;
  float first = 0.0f;
  float last = 1.0f;

  static ColourLine from_stops(std::vector<ColourStop> stops);
  // The geometry parameter of original position 0 at `u` = 0 and 1 at 1,
  // after the remap: a + (b - a) * first etc.
  float at_first(float a, float b) const { return a + (b - a) * first; }
  float at_last(float a, float b) const { return a + (b - a) * last; }
};

// Premultiplied 0xAARRGGBB of the colour line at position `t` in [0, 1]
// (after the extend mode): neighbouring stops interpolated straight, then
// premultiplied with the same rounding as solid fills.
uint32_t colour_line_pixel(const ColourLine& line, float t);

// `t` after the extend mode: pad limits it to [0, 1], repeat takes it modulo
// 1, reflect mirrors it at each whole number.
float apply_spread(Spread spread, float t);

// The premultiplied ARGB32 value of a straight colour, (t + (t >> 8)) >> 8
// with t = channel x alpha + 128 for each colour channel.
uint32_t premultiply(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// A cairo source of `width` x `height` raster pixels holding the sweep
// gradient about `centre` in the paint's own space (y up): each pixel centre
// is taken into that space by `raster_to_paint`, its angle about the centre
// is measured there, counter-clockwise from the positive x axis in degrees
// within [0, 360), and t = (angle - start) / (end - start) with the line's
// remap applied to the angles. The caller owns the pattern
// (cairo_pattern_destroy).
_cairo_pattern* make_sweep_pattern(Point centre, float start_angle, float end_angle, const ColourLine& line,
                                   Spread spread, const _cairo_matrix& raster_to_paint, int32_t width,
                                   int32_t height);

}  // namespace morvane::text
