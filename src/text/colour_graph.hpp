// A colour glyph's COLRv1 paint graph, read through FreeType, as a tree of
// drawing instructions with single-precision geometry, ready for the colour
// rasteriser (colour_raster.hpp). Nothing here draws.
//
// Threading: everything runs on the thread that owns the TextRenderer whose
// face is passed in; the face belongs to that thread's FreeType library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvane/protocol/types.hpp"
#include "text/ft_sys.hpp"

namespace morvane::text {

struct Point {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const Point&, const Point&) = default;
};

// How a gradient continues past its first and last stop.
enum class Spread : uint8_t { Pad, Reflect, Repeat };

// One gradient stop: position as a fraction of the gradient (0 start, 1 end,
// values outside allowed), colour straight (not premultiplied).
struct ColourStop {
  float position = 0.0f;
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  friend bool operator==(const ColourStop&, const ColourStop&) = default;
};

enum class OutlineSegmentKind : uint32_t { Line = 0, Quadratic = 1, Cubic = 2 };

// Line: points[0] is the end. Quadratic: points[0] control, points[1] end.
// Cubic: points[0], points[1] controls, points[2] end. Unused points mean nothing.
struct OutlineSegment {
  OutlineSegmentKind kind = OutlineSegmentKind::Line;
  Point points[3];
};

// One closed contour in font units; the last segment ends at `start`.
struct OutlineContour {
  Point start;
  std::vector<OutlineSegment> segments;
};

// An affine matrix applied to row vectors:
// (x, y) -> (x*m11 + y*m21 + m31, x*m12 + y*m22 + m32). Also the payload of a
// Transform instruction.
struct Transform {
  float m11 = 1.0f;
  float m12 = 0.0f;
  float m21 = 0.0f;
  float m22 = 1.0f;
  float m31 = 0.0f;
  float m32 = 0.0f;

  Point apply(Point p) const { return {p.x * m11 + p.y * m21 + m31, p.x * m12 + p.y * m22 + m32}; }
  // The transform that maps by `first`, then by `then`.
  static Transform product(const Transform& first, const Transform& then);
  friend bool operator==(const Transform&, const Transform&) = default;
};

struct RenderInstruction;

// The instruction kinds, in their declared order (the variant index).
struct Composite {
  uint8_t mode = 0;                              // COLRv1 composite mode, 0 to 27
  std::unique_ptr<RenderInstruction> backdrop;  // owned, never null once built
};
struct Solid {
  uint8_t r = 0, g = 0, b = 0, a = 0;  // straight
};
struct LinearGradient {
  Spread spread = Spread::Pad;
  Point start;
  Point end;
  std::vector<ColourStop> stops;
};
struct RadialGradient {
  Spread spread = Spread::Pad;
  float start_radius = 0.0f;
  float end_radius = 0.0f;
  Point start_centre;
  Point end_centre;
  std::vector<ColourStop> stops;
};
struct SweepGradient {
  Spread spread = Spread::Pad;
  float start_angle = 0.0f;  // degrees, counter-clockwise from +x (y up)
  float end_angle = 0.0f;
  Point centre;
  std::vector<ColourStop> stops;
};
struct Path {
  std::vector<OutlineContour> contours;
};
struct Layers {};

using RenderInstructionType =
    std::variant<Composite, Solid, LinearGradient, RadialGradient, SweepGradient, Path, Transform, Layers>;

// One node. Composite, Path and Transform have exactly one child (the source,
// what is painted inside, what is transformed); Layers has its layers bottom
// first; the gradients and Solid have none. A node owns its children (and a
// Composite its backdrop); dropping the root frees the whole tree.
struct RenderInstruction {
  RenderInstructionType kind;
  std::vector<RenderInstruction> children;
};

// How deep a paint graph may nest before the glyph is given up as cyclic or
// malformed. The embedded emoji font nests at most 11 levels deep.
inline constexpr int kMaxPaintDepth = 64;

// Converts the paint graph under `paint` to an instruction tree, or nothing
// when any part of it cannot be converted (unreadable paint, unsupported or
// skew format, glyph paint whose glyph is not an outline, a graph deeper than
// kMaxPaintDepth — which is how a cycle ends). `palette` is the selected
// palette's colours (blue, green, red, alpha), of which the first
// `palette_entries` are used; an index beyond them reads as transparent black.
// Palette index 0xFFFF takes `text_colour`. Overwrites the face's glyph slot;
// leaves its active size as it was. Ends the process on a FreeType error while
// loading a glyph outline. The caller owns the result.
std::optional<RenderInstruction> render_colour_graph_node(FT_Face face, FtOpaquePaint paint,
                                                          std::span<const FT_Color> palette,
                                                          std::size_t palette_entries, Color text_colour);

// Reads every stop of a colour line, advancing `iterator`, in the line's own
// order (neither sorted nor merged). Palette rules as above.
std::vector<ColourStop> colour_line_to_stops(FT_Face face, FT_ColorStopIterator& iterator,
                                             std::span<const FT_Color> palette, std::size_t palette_entries,
                                             Color text_colour);

// The colour of a palette index with an F2Dot14 alpha, by the alpha rule.
// Exposed for tests.
Solid colour_of_index(FT_UInt16 palette_index, FT_F2Dot14 alpha, std::span<const FT_Color> palette,
                      std::size_t palette_entries, Color text_colour);

// Splits one contour (points and tags in 26.6 units, `n` of them) into
// segments. Exposed for tests.
OutlineContour contour_from_points(const FT_Vector* points, const char* tags, int n);

}  // namespace morvane::text
