/*
 * Paints an instruction tree onto a cairo ARGB32 image. render_instructions() moves the tree into
 * a Painter, whose draw() picks a draw_kind() overload by the node's kind and recurses through
 * draw_children(), passing the accumulated transform down by reference. Outlines become clips, and
 * solids and gradients then fill the whole drawing area through the clip in force. Coordinates
 * stay y-up in the tree and are flipped only on the way to cairo, in place() for outlines and in
 * paint_to_raster() for gradients, and the two must agree.
 */
#include "text/colour_raster.hpp"

#include <cmath>
#include <utility>

#include <cairo.h>

#include "log/fatal.hpp"
#include "text/sweep_gradient.hpp"

namespace morvane::text {

void ColourRaster::SurfaceDeleter::operator()(_cairo_surface* surface) const { cairo_surface_destroy(surface); }

// Negative sizes become 0. cairo reports failure through the status of the surface it returns, so
// the status is checked before the stride is read.
ColourRaster::ColourRaster(int32_t width, int32_t height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_));
  if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) {
    fatal(fmt::format("Failed to create a {}x{} colour glyph raster: {}", width_, height_,
                      cairo_status_to_string(cairo_surface_status(surface_.get()))));
  }
  stride_ = cairo_image_surface_get_stride(surface_.get());
}

ColourRaster::ColourRaster(ColourRaster&&) noexcept = default;
ColourRaster& ColourRaster::operator=(ColourRaster&&) noexcept = default;
ColourRaster::~ColourRaster() = default;

// The flush makes cairo finish pending drawing, so the bytes read are up to date.
const uint8_t* ColourRaster::data() const {
  cairo_surface_flush(surface_.get());
  return cairo_image_surface_get_data(surface_.get());
}

uint32_t ColourRaster::pixel(int32_t x, int32_t y) const {
  // Rows are stride_ bytes apart, as cairo chose, and pixels 4 bytes apart: with a stride of 40,
  // pixel (3, 2) is at byte 92. The arithmetic is widened before multiplying. The coordinates are
  // not checked, so they must lie within the raster.
  const uint8_t* p = data() + static_cast<std::ptrdiff_t>(y) * stride_ + 4 * static_cast<std::ptrdiff_t>(x);
  // ARGB32 is a premultiplied 32-bit value in the machine's byte order, so it is read as a whole
  // word rather than byte by byte.
  return *reinterpret_cast<const uint32_t*>(p);
}

namespace {

using PatternPtr = std::unique_ptr<cairo_pattern_t, decltype(&cairo_pattern_destroy)>;

cairo_operator_t blend_operator(uint8_t mode) {
  // Indexed by the COLRv1 mode number, which does not match cairo's own enum order, so the mode
  // cannot simply be cast. Mode 3 is source-over and 23 is multiply.
  static constexpr cairo_operator_t kOperators[28] = {
      CAIRO_OPERATOR_CLEAR,       CAIRO_OPERATOR_SOURCE,      CAIRO_OPERATOR_DEST,
      CAIRO_OPERATOR_OVER,        CAIRO_OPERATOR_DEST_OVER,   CAIRO_OPERATOR_IN,
      CAIRO_OPERATOR_DEST_IN,     CAIRO_OPERATOR_OUT,         CAIRO_OPERATOR_DEST_OUT,
      CAIRO_OPERATOR_ATOP,        CAIRO_OPERATOR_DEST_ATOP,   CAIRO_OPERATOR_XOR,
      CAIRO_OPERATOR_ADD,         CAIRO_OPERATOR_SCREEN,      CAIRO_OPERATOR_OVERLAY,
      CAIRO_OPERATOR_DARKEN,      CAIRO_OPERATOR_LIGHTEN,     CAIRO_OPERATOR_COLOR_DODGE,
      CAIRO_OPERATOR_COLOR_BURN,  CAIRO_OPERATOR_HARD_LIGHT,  CAIRO_OPERATOR_SOFT_LIGHT,
      CAIRO_OPERATOR_DIFFERENCE,  CAIRO_OPERATOR_EXCLUSION,   CAIRO_OPERATOR_MULTIPLY,
      CAIRO_OPERATOR_HSL_HUE,     CAIRO_OPERATOR_HSL_SATURATION, CAIRO_OPERATOR_HSL_COLOR,
      CAIRO_OPERATOR_HSL_LUMINOSITY};
  // Modes past the table draw like source-over, COLRv1's default.
  return mode < 28 ? kOperators[mode] : CAIRO_OPERATOR_OVER;
}

cairo_extend_t extend_of(Spread spread) {
  switch (spread) {
    case Spread::Repeat: return CAIRO_EXTEND_REPEAT;
    case Spread::Reflect: return CAIRO_EXTEND_REFLECT;
    case Spread::Pad: break;
  }
  return CAIRO_EXTEND_PAD;
}

// One premultiplied pixel, repeated: cairo's own colour path rounds through
// 16 bits, this keeps the bytes exactly as computed.
PatternPtr solid_pattern(uint32_t premultiplied) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_surface_flush(surface);
  *reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface)) = premultiplied;
  cairo_surface_mark_dirty(surface);
  PatternPtr pattern(cairo_pattern_create_for_surface(surface), &cairo_pattern_destroy);
  // The pattern holds its own reference to the surface, so only this function's reference is
  // dropped here.
  cairo_surface_destroy(surface);
  // Without repeat, everything outside the single pixel would be transparent.
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
  return pattern;
}

void add_stops(cairo_pattern_t* pattern, const ColourLine& line) {
  for (const ColourStop& s : line.stops) {
    // cairo takes straight colour here and premultiplies it itself, unlike the pixel given to
    // solid_pattern().
    cairo_pattern_add_color_stop_rgba(pattern, s.position, s.r / 255.0, s.g / 255.0, s.b / 255.0, s.a / 255.0);
  }
}

class Painter {
 public:
  Painter(ColourRaster& raster, float width, float height)
      : cr_(cairo_create(raster.surface())), raster_(raster), width_(width), height_(height) {}
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter() { cairo_destroy(cr_); }

  void draw(RenderInstruction node, const Transform& current) {
    // Overloads are chosen by the variant's type, so a new instruction kind does not compile until
    // it has a draw_kind(). The kind stays in the node while its overload runs; draw_children()
    // takes only the children out.
    std::visit([&](auto& kind) { draw_kind(kind, node, current); }, node.kind);
  }

 private:
  // A tree point in raster coordinates: transform, then the y flip.
  Point place(Point p, const Transform& m) const {
    // With a height of 128, a point at y = 100 lands on raster row 28.
    const Point q = m.apply(p);
    return {q.x, height_ - q.y};
  }

  void fill(cairo_pattern_t* pattern) {
    // The context's own matrix is never changed, so this rectangle is in raster pixels whatever
    // transform the tree has reached. The current clip limits what is painted.
    cairo_set_source(cr_, pattern);
    cairo_rectangle(cr_, 0.0, 0.0, width_, height_);
    cairo_fill(cr_);
  }

  void fill_solid(uint32_t premultiplied) {
    PatternPtr pattern = solid_pattern(premultiplied);
    fill(pattern.get());
  }

  void draw_children(RenderInstruction& node, const Transform& m) {
    // Taking the children out of the node lets each subtree be freed as soon as it is drawn. Their
    // order is the painting order, so later ones cover earlier ones.
    std::vector<RenderInstruction> children = std::move(node.children);
    for (RenderInstruction& child : children) draw(std::move(child), m);
  }

  void draw_kind(Composite& c, RenderInstruction& node, const Transform& m) {
    // The backdrop goes into an outer group and the source into an inner one. The inner group is
    // blended onto the backdrop alone, and the result is laid over the picture. Without the outer
    // group, modes such as clear or source-in would also alter what earlier layers had painted.
    cairo_push_group(cr_);
    draw(std::move(*c.backdrop), m);
    c.backdrop.reset();
    cairo_push_group(cr_);
    draw_children(node, m);
    pop_group(blend_operator(c.mode));
    pop_group(CAIRO_OPERATOR_OVER);
  }

  void pop_group(cairo_operator_t op) {
    cairo_pop_group_to_source(cr_);
    // Popping a group restores the graphics state saved by the push, so the operator has to be set
    // after the pop. It goes back to source-over at the end so that later fills blend normally.
    cairo_set_operator(cr_, op);
    cairo_paint(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  }

  void draw_kind(Solid& s, RenderInstruction&, const Transform&) { fill_solid(premultiply(s.r, s.g, s.b, s.a)); }

  // Gradients are built in the paint's own space and mapped by the whole
  // current transform (then the y flip) through the pattern matrix, so a
  // stretch or skew shapes them as it shapes the outlines: circles become
  // the ellipses the font draws. Under a transform without an inverse the
  // gradient has no colour to give a raster point, and it draws nothing.
  void draw_kind(LinearGradient& g, RenderInstruction&, const Transform& m) {
    if (g.stops.empty()) return;  // nothing to draw without a colour
    const ColourLine line = ColourLine::from_stops(std::move(g.stops));
    // With start and end equal there is no axis to measure along. Position 0 is rescaled to the
    // span of the line: with stops from 0.25 to 0.75 it becomes -0.5 before apply_spread() handles
    // it.
    if (g.start == g.end) {
      // Degenerate: every point takes the colour at position 0.
      fill_solid(colour_line_pixel(line, apply_spread(g.spread, (0.0f - line.first) / (line.last - line.first))));
      return;
    }
    const Point p0 = g.start;
    const Point p1 = g.end;
    PatternPtr pattern(cairo_pattern_create_linear(line.at_first(p0.x, p1.x), line.at_first(p0.y, p1.y),
                                                   line.at_last(p0.x, p1.x), line.at_last(p0.y, p1.y)),
                       &cairo_pattern_destroy);
    add_stops(pattern.get(), line);
    cairo_pattern_set_extend(pattern.get(), extend_of(g.spread));
    fill_in_paint_space(pattern.get(), m);
  }

  void draw_kind(RadialGradient& g, RenderInstruction&, const Transform& m) {
    if (g.stops.empty()) return;
    const Point c0 = g.start_centre;
    const Point c1 = g.end_centre;
    const float r0 = g.start_radius;
    const float r1 = g.end_radius;
    const ColourLine line = ColourLine::from_stops(std::move(g.stops));
    // Centres and radii go through the same at_first() and at_last() mapping, so both circles stay
    // in step with the rescaled stops.
    PatternPtr pattern(cairo_pattern_create_radial(line.at_first(c0.x, c1.x), line.at_first(c0.y, c1.y),
                                                   line.at_first(r0, r1), line.at_last(c0.x, c1.x),
                                                   line.at_last(c0.y, c1.y), line.at_last(r0, r1)),
                       &cairo_pattern_destroy);
    add_stops(pattern.get(), line);
    cairo_pattern_set_extend(pattern.get(), extend_of(g.spread));
    fill_in_paint_space(pattern.get(), m);
  }

  void draw_kind(SweepGradient& g, RenderInstruction&, const Transform& m) {
    if (g.stops.empty()) return;
    // The pattern maker receives the inverse matrix itself, so no pattern matrix is set before
    // fill(), unlike for the other two gradients.
    cairo_matrix_t raster_to_paint = paint_to_raster(m);
    if (cairo_matrix_invert(&raster_to_paint) != CAIRO_STATUS_SUCCESS) return;
    const ColourLine line = ColourLine::from_stops(std::move(g.stops));
    PatternPtr pattern(make_sweep_pattern(g.centre, g.start_angle, g.end_angle, line, g.spread, raster_to_paint,
                                          raster_.width(), raster_.height()),
                       &cairo_pattern_destroy);
    fill(pattern.get());
  }

  // The current transform followed by the y flip, as a cairo matrix.
  cairo_matrix_t paint_to_raster(const Transform& m) const {
    cairo_matrix_t matrix;
    // cairo's y is height minus the transformed y, hence the negated m12 and m22 and the offset of
    // height - m32. With an identity transform and a height of 128, (10, 20) goes to (10, 108),
    // the same as place() gives.
    cairo_matrix_init(&matrix, m.m11, -static_cast<double>(m.m12), m.m21, -static_cast<double>(m.m22), m.m31,
                      static_cast<double>(height_) - m.m32);
    return matrix;
  }

  void fill_in_paint_space(cairo_pattern_t* pattern, const Transform& m) {
    // A pattern's matrix maps raster space into pattern space.
    cairo_matrix_t raster_to_paint = paint_to_raster(m);
    if (cairo_matrix_invert(&raster_to_paint) != CAIRO_STATUS_SUCCESS) return;
    cairo_pattern_set_matrix(pattern, &raster_to_paint);
    fill(pattern);
  }

  void draw_kind(Path& p, RenderInstruction& node, const Transform& m) {
    // A clip can only be narrowed, so the save and the restore after the children are what bring
    // the enclosing clip back for the next sibling.
    cairo_save(cr_);
    cairo_new_path(cr_);
    for (const OutlineContour& contour : p.contours) {
      const Point s = place(contour.start, m);
      cairo_move_to(cr_, s.x, s.y);
      for (const OutlineSegment& seg : contour.segments) {
        switch (seg.kind) {
          case OutlineSegmentKind::Line: {
            const Point e = place(seg.points[0], m);
            cairo_line_to(cr_, e.x, e.y);
            break;
          }
          case OutlineSegmentKind::Quadratic: {
            // cairo has cubics only; a quadratic is the cubic with controls
            // two thirds of the way from each end to its control point.
            double x0 = 0.0, y0 = 0.0;
            cairo_get_current_point(cr_, &x0, &y0);
            const Point c = place(seg.points[0], m);
            const Point e = place(seg.points[1], m);
            // From (0, 0) with control (3, 3) and end (6, 0), the cubic controls are (2, 2) and
            // (4, 2). The start is read back from cairo because a segment stores only its controls
            // and end.
            cairo_curve_to(cr_, x0 + 2.0 / 3.0 * (c.x - x0), y0 + 2.0 / 3.0 * (c.y - y0),
                           e.x + 2.0 / 3.0 * (c.x - e.x), e.y + 2.0 / 3.0 * (c.y - e.y), e.x, e.y);
            break;
          }
          case OutlineSegmentKind::Cubic: {
            const Point c1 = place(seg.points[0], m);
            const Point c2 = place(seg.points[1], m);
            const Point e = place(seg.points[2], m);
            cairo_curve_to(cr_, c1.x, c1.y, c2.x, c2.y, e.x, e.y);
            break;
          }
        }
      }
      cairo_close_path(cr_);
    }
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    // Clipping also uses up the path, so the children's rectangles start from an empty one. An
    // outline without contours clips everything away, and its children paint nothing.
    cairo_clip(cr_);  // intersects with, and so multiplies into, the enclosing clip
    draw_children(node, m);
    cairo_restore(cr_);
  }

  void draw_kind(Transform& t, RenderInstruction& node, const Transform& m) {
    // The node's own transform applies first and the enclosing one after it: with a scale of 2
    // inside a shift of 10, x = 3 goes to 6 and then 16.
    draw_children(node, Transform::product(t, m));
  }

  void draw_kind(Layers&, RenderInstruction& node, const Transform& m) { draw_children(node, m); }

  cairo_t* cr_;
  ColourRaster& raster_;
  // The drawing area in pixels as given by the caller, separate from the raster's integer size;
  // height_ is also the line the y flip measures from.
  float width_;
  float height_;
};

}  // namespace

void render_instructions(RenderInstruction instruction, const Transform& transform, ColourRaster& raster,
                         float width, float height) {
  // An empty raster has no pixels to paint, so no context is created and the tree is just freed.
  if (raster.width() == 0 || raster.height() == 0) return;
  Painter painter(raster, width, height);
  painter.draw(std::move(instruction), transform);
}

}  // namespace morvane::text
