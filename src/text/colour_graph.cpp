/*
 * Turns a colour glyph's COLRv1 paint graph into an owned tree of RenderInstruction nodes, and
 * holds the matrix, colour and outline arithmetic this needs. convert() is the recursive entry: it
 * checks for cycles, depth and total work, then hands the paint to convert_paint(), which comes
 * back to convert() for child paints, directly or through wrap() and glyph(). A child that yields
 * nothing makes its parent yield nothing, so the caller gets a complete tree or none. The
 * recursion shares the face, whose glyph slot and active size glyph() changes, and the path and
 * counter of one Converter.
 */
#include "text/colour_graph.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "log/fatal.hpp"
#include "log/log.hpp"

#include FT_SIZES_H
#include FT_OUTLINE_H

namespace morvane::text {

namespace {

// FreeType's fixed-point forms in single precision: the integer goes through
// double, then float, then one float multiplication.
float from_16_16(FT_Fixed value) { return static_cast<float>(static_cast<double>(value)) * 0x1p-16f; }
// Six fraction bits: a raw value of 96 becomes 1.5.
float from_26_6(FT_Pos value) { return static_cast<float>(static_cast<double>(value)) * 0x1p-6f; }
Point point_16_16(const FT_Vector& v) { return {from_16_16(v.x), from_16_16(v.y)}; }
Point point_26_6(const FT_Vector& v) { return {from_26_6(v.x), from_26_6(v.y)}; }

Transform translation(float dx, float dy) { return {1.0f, 0.0f, 0.0f, 1.0f, dx, dy}; }

// Upper bound on paint records read for one glyph. Acyclic graphs can still
// fan out exponentially (every layer naming the same deep sub-graph); the
// largest glyph of the embedded emoji font reads about 6,700.
constexpr int kMaxPaintsPerGlyph = 100000;

// Loads glyph outlines at one pixel per font unit on a size object of its
// own, so the face's active size is untouched for the caller.
class UnitSize {
 public:
  // FT_New_Size leaves the active size alone, and previous_ is read before the activation below,
  // so it holds the size the caller had selected.
  explicit UnitSize(FT_Face face) : face_(face), previous_(face->size) {
    FT_Error error = FT_New_Size(face_, &size_);
    if (error != 0) fatal(fmt::format("Failed to create a size for a colour glyph outline: {}", ft_error_name(error)));
    FT_Activate_Size(size_);
    // At 72 dpi a point is a pixel, so a character size of units_per_EM points gives one pixel per
    // font unit. The 64 makes it 26.6: an em of 2048 units is passed as 131072. Outline points
    // then arrive in 26.6 pixels, and from_26_6 turns a coordinate of 64 into 1 font unit.
    const FT_F26Dot6 upem = static_cast<FT_F26Dot6>(face_->units_per_EM) * 64;
    error = FT_Set_Char_Size(face_, upem, upem, 72, 72);
    if (error != 0) fatal(fmt::format("Failed to size a colour glyph outline: {}", ft_error_name(error)));
  }
  UnitSize(const UnitSize&) = delete;
  UnitSize& operator=(const UnitSize&) = delete;
  // The face's previous size is activated before this one goes, so FreeType
  // never falls back to whichever size heads its list.
  ~UnitSize() {
    restore_previous();
    FT_Done_Size(size_);
  }
  // glyph() calls this before it converts the child, and the destructor calls it again, which is
  // harmless when the same size is already active.
  void restore_previous() { FT_Activate_Size(previous_); }

 private:
  FT_Face face_;
  FT_Size previous_;
  FT_Size size_ = nullptr;
};

class Converter {
 public:
  // The palette is cut to the entries in use here, so palette_.size() can serve as the entry count
  // wherever colour_of_index() is called.
  Converter(FT_Face face, std::span<const FT_Color> palette, std::size_t entries, Color text_colour)
      : face_(face), palette_(palette.first(std::min(palette.size(), entries))), text_colour_(text_colour) {}

  std::optional<RenderInstruction> convert(FtOpaquePaint opaque) {
    // A paint already on the way down from the root is a cycle.
    for (const FtOpaquePaint& seen : path_) {
      // path_ holds only the ancestors of this paint, so a sub-graph shared by two branches is not
      // mistaken for a cycle; it is converted once for each use.
      if (seen.p == opaque.p && seen.insert_root_transform == opaque.insert_root_transform) return std::nullopt;
    }
    // 64 nested paints pass and the 65th is refused. The counter is not lowered on the way back
    // up, so it limits the work of the whole glyph, not of one branch.
    if (static_cast<int>(path_.size()) >= kMaxPaintDepth || ++paints_read_ > kMaxPaintsPerGlyph) return std::nullopt;
    path_.push_back(opaque);
    // Nothing may return between the push and the pop: an entry left behind would make later
    // siblings look deeper than they are, or look like cycles.
    std::optional<RenderInstruction> result = convert_paint(opaque);
    path_.pop_back();
    return result;
  }

  // Reads from wherever the iterator stands and leaves it at the end, so a second call with the
  // same iterator finds no more stops. The palette is resolved here, which leaves plain straight
  // colours in the tree.
  std::vector<ColourStop> stops(FT_ColorStopIterator& iterator) {
    std::vector<ColourStop> out;
    FT_ColorStop stop;
    while (FT_Get_Colorline_Stops(face_, &stop, &iterator) != 0) {
      const Solid c = colour_of_index(stop.color.palette_index, stop.color.alpha, palette_, palette_.size(),
                                      text_colour_);
      out.push_back({colour_stop_position(stop), c.r, c.g, c.b, c.a});
    }
    return out;
  }

 private:
  static Spread spread_of(FT_PaintExtend extend) {
    switch (extend) {
      case FT_COLR_PAINT_EXTEND_REPEAT: return Spread::Repeat;
      case FT_COLR_PAINT_EXTEND_REFLECT: return Spread::Reflect;
      default: return Spread::Pad;
    }
  }

  // A node with one child, or nothing when the child gives nothing.
  std::optional<RenderInstruction> wrap(RenderInstructionType kind, FtOpaquePaint child_paint) {
    std::optional<RenderInstruction> child = convert(child_paint);
    if (!child) return std::nullopt;
    RenderInstruction node{std::move(kind), {}};
    node.children.push_back(std::move(*child));
    return node;
  }

  std::optional<RenderInstruction> convert_paint(FtOpaquePaint opaque) {
    FT_COLR_Paint paint{};
    if (FT_Get_Paint(face_, opaque.to_ft(), &paint) == 0) return std::nullopt;

    switch (paint.format) {
      case FT_COLR_PAINTFORMAT_COLR_LAYERS: {
        RenderInstruction node{Layers{}, {}};
        FT_LayerIterator iterator = paint.u.colr_layers.layer_iterator;
        while (true) {
          FT_OpaquePaint layer{nullptr, 0};
          // The iterator is a local copy that FreeType advances; a result of 1 means a layer was
          // delivered. A list without layers gives a Layers node without children, which counts as
          // a success and draws nothing.
          if (FT_Get_Paint_Layers(face_, &iterator, &layer) != 1) break;
          std::optional<RenderInstruction> child = convert(FtOpaquePaint::from_ft(layer));
          if (!child) return std::nullopt;
          node.children.push_back(std::move(*child));
        }
        return node;
      }
      case FT_COLR_PAINTFORMAT_SOLID:
        return RenderInstruction{colour_of_index(paint.u.solid.color.palette_index, paint.u.solid.color.alpha,
                                                 palette_, palette_.size(), text_colour_),
                                 {}};
      case FT_COLR_PAINTFORMAT_LINEAR_GRADIENT: {
        auto& g = paint.u.linear_gradient;
        LinearGradient out;
        out.spread = spread_of(g.colorline.extend);
        out.start = point_16_16(g.p0);
        out.end = point_16_16(g.p1);
        out.stops = stops(g.colorline.color_stop_iterator);
        return RenderInstruction{std::move(out), {}};
      }
      case FT_COLR_PAINTFORMAT_RADIAL_GRADIENT: {
        auto& g = paint.u.radial_gradient;
        RadialGradient out;
        out.spread = spread_of(g.colorline.extend);
        out.start_radius = from_16_16(g.r0);
        out.end_radius = from_16_16(g.r1);
        out.start_centre = point_16_16(g.c0);
        out.end_centre = point_16_16(g.c1);
        out.stops = stops(g.colorline.color_stop_iterator);
        return RenderInstruction{std::move(out), {}};
      }
      case FT_COLR_PAINTFORMAT_SWEEP_GRADIENT: {
        auto& g = paint.u.sweep_gradient;
        SweepGradient out;
        out.spread = spread_of(g.colorline.extend);
        // Angles come in half turns, so 0.5 becomes 90 degrees.
        out.start_angle = from_16_16(g.start_angle) * 180.0f;
        out.end_angle = from_16_16(g.end_angle) * 180.0f;
        out.centre = point_16_16(g.center);
        out.stops = stops(g.colorline.color_stop_iterator);
        return RenderInstruction{std::move(out), {}};
      }
      case FT_COLR_PAINTFORMAT_GLYPH: return glyph(paint.u.glyph);
      case FT_COLR_PAINTFORMAT_COLR_GLYPH: {
        FT_OpaquePaint root{nullptr, 0};
        // The referenced glyph is nested in this one, so its root paint is asked for without the
        // root transform FreeType would otherwise add for the face's size. No node is made for the
        // reference: the other glyph's tree takes its place.
        if (FT_Get_Color_Glyph_Paint(face_, paint.u.colr_glyph.glyphID, FT_COLOR_NO_ROOT_TRANSFORM, &root) == 0) {
          return std::nullopt;
        }
        return convert(FtOpaquePaint::from_ft(root));
      }
      case FT_COLR_PAINTFORMAT_TRANSFORM: {
        const FT_Affine23& a = paint.u.transform.affine;
        // FreeType's affine is written for column vectors (x' = xx*x + xy*y + dx), while Transform
        // maps row vectors, so yx goes to m12 and xy to m21. Swapping them would mirror the
        // direction of rotations and skews.
        Transform m{from_16_16(a.xx), from_16_16(a.yx), from_16_16(a.xy),
                    from_16_16(a.yy), from_16_16(a.dx), from_16_16(a.dy)};
        return wrap(m, FtOpaquePaint::from_ft(paint.u.transform.paint));
      }
      case FT_COLR_PAINTFORMAT_TRANSLATE:
        return wrap(translation(from_16_16(paint.u.translate.dx), from_16_16(paint.u.translate.dy)),
                    FtOpaquePaint::from_ft(paint.u.translate.paint));
      case FT_COLR_PAINTFORMAT_SCALE: {
        auto& s = paint.u.scale;
        const float cx = from_16_16(s.center_x);
        const float cy = from_16_16(s.center_y);
        const Transform scale{from_16_16(s.scale_x), 0.0f, 0.0f, from_16_16(s.scale_y), 0.0f, 0.0f};
        // Moves the centre to the origin, scales, and moves it back. With the centre at x = 100
        // and a scale of 2, x = 150 goes to 50, then 100, then 200, while 100 stays where it is.
        const Transform m =
            Transform::product(Transform::product(translation(-cx, -cy), scale), translation(cx, cy));
        return wrap(m, FtOpaquePaint::from_ft(s.paint));
      }
      case FT_COLR_PAINTFORMAT_ROTATE: {
        auto& r = paint.u.rotate;
        const float cx = from_16_16(r.center_x);
        const float cy = from_16_16(r.center_y);
        const float radians = from_16_16(r.angle) * 180.0f * (std::numbers::pi_v<float> / 180.0f);
        const float c = std::cos(radians);
        const float s = std::sin(radians);
        // For row vectors this turns counter-clockwise with y up: at an angle of 0.5, or 90
        // degrees, (1, 0) goes to (0, 1).
        const Transform rotation{c, s, -s, c, 0.0f, 0.0f};
        const Transform m =
            Transform::product(Transform::product(translation(-cx, -cy), rotation), translation(cx, cy));
        return wrap(m, FtOpaquePaint::from_ft(r.paint));
      }
      case FT_COLR_PAINTFORMAT_SKEW: {
        const FtPaintSkew skew = FtPaintSkew::from_ft(paint.u.skew);
        LOG_WARN(log::kTargetText, "UNIMPLEMENTED {}", debug_form(skew));
        return std::nullopt;
      }
      case FT_COLR_PAINTFORMAT_COMPOSITE: {
        auto& c = paint.u.composite;
        // The backdrop is converted first and kept inside the node's kind, while the source
        // becomes its one child through wrap(). If the source then fails, the finished backdrop is
        // freed with the unfinished node.
        std::optional<RenderInstruction> backdrop = convert(FtOpaquePaint::from_ft(c.backdrop_paint));
        if (!backdrop) return std::nullopt;
        Composite composite{static_cast<uint8_t>(c.composite_mode),
                            std::make_unique<RenderInstruction>(std::move(*backdrop))};
        return wrap(std::move(composite), FtOpaquePaint::from_ft(c.source_paint));
      }
      default: return std::nullopt;
    }
  }

  // Copies the outline into a Path and converts the paint that fills it. The copy has to be
  // complete before the child is converted, because a nested glyph paint loads into the same glyph
  // slot.
  std::optional<RenderInstruction> glyph(const FT_PaintGlyph& paint) {
    Path path;
    {
      UnitSize unit_size(face_);
      // NO_HINTING | NO_BITMAP | IGNORE_TRANSFORM | NO_AUTOHINT
      const FT_Error error = FT_Load_Glyph(face_, paint.glyphID, 0x880A);
      if (error != 0) fatal(fmt::format("Failed to load a colour glyph outline: {}", ft_error_name(error)));
      const FT_GlyphSlot slot = face_->glyph;
      // Leaving here is enough to put the caller's size back, through the destructor of unit_size.
      if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return std::nullopt;
      const FT_Outline& outline = slot->outline;
      for (int i = 0; i < outline.n_contours; ++i) {
        // contours[i] is the index of a contour's last point, so each contour starts one past the
        // end of the one before. With ends 3 and 7, the second contour covers points 4 to 7 and
        // passes a count of 4.
        const int16_t first = i == 0 ? int16_t{0} : static_cast<int16_t>(outline.contours[i - 1] + 1);
        const int16_t last = static_cast<int16_t>(outline.contours[i]);
        // FreeType validates outlines; this only keeps a broken one in bounds.
        if (first < 0 || last < first || last >= outline.n_points) continue;
        path.contours.push_back(contour_from_points(outline.points + first,
                                                    reinterpret_cast<const char*>(outline.tags) + first,
                                                    last - first + 1));
      }
      // The child sees the caller's size; the temporary one lives until the
      // child is done.
      unit_size.restore_previous();
      std::optional<RenderInstruction> child = convert(FtOpaquePaint::from_ft(paint.paint));
      if (!child) return std::nullopt;
      RenderInstruction node{std::move(path), {}};
      node.children.push_back(std::move(*child));
      return node;
    }
  }

  FT_Face face_;
  std::span<const FT_Color> palette_;
  Color text_colour_;
  // Paints from the root down to the one being converted; its length is the current depth.
  std::vector<FtOpaquePaint> path_;
  // Paints taken on so far by this Converter, with repeated visits counted again.
  int paints_read_ = 0;
};

}  // namespace

Transform Transform::product(const Transform& n, const Transform& c) {
  // Row vectors put the first transform on the left. Moving by 1 in x and then scaling by 2 gives
  // m31 = 1 * 2 = 2, so x maps to 2x + 2; the other order would give 2x + 1.
  return {n.m11 * c.m11 + n.m12 * c.m21,        n.m11 * c.m12 + n.m12 * c.m22,
          n.m21 * c.m11 + n.m22 * c.m21,        n.m21 * c.m12 + n.m22 * c.m22,
          n.m31 * c.m11 + n.m32 * c.m21 + c.m31, n.m31 * c.m12 + n.m32 * c.m22 + c.m32};
}

Solid colour_of_index(FT_UInt16 palette_index, FT_F2Dot14 alpha, std::span<const FT_Color> palette,
                      std::size_t palette_entries, Color text_colour) {
  uint8_t r = 0, g = 0, b = 0, base_alpha = 0;
  if (palette_index == 0xFFFF) {
    r = text_colour.r;
    g = text_colour.g;
    b = text_colour.b;
    base_alpha = text_colour.a;
  } else if (palette_index < palette_entries && palette_index < palette.size()) {
    const FT_Color& entry = palette[palette_index];
    r = entry.red;
    g = entry.green;
    b = entry.blue;
    base_alpha = entry.alpha;
  }
  // An index outside the palette stays transparent black.
  const float a = static_cast<float>(base_alpha) * static_cast<float>(alpha) * 0x1p-14f;
  // Clamps before the cast, since converting an out-of-range float to uint8_t is undefined, and
  // truncates rather than rounds. Alpha 0x2000 is 0.5 in F2Dot14, so a base of 255 gives 127.5 and
  // is stored as 127. A negative alpha gives 0.
  const uint8_t out_alpha = !(a > 0.0f) ? uint8_t{0} : a >= 255.0f ? uint8_t{255} : static_cast<uint8_t>(a);
  return Solid{r, g, b, out_alpha};
}

// Walks the points with i on the last point consumed and looks ahead by up to three. Fewer than
// one point gives a contour without segments.
OutlineContour contour_from_points(const FT_Vector* points, const char* tags, int n) {
  OutlineContour contour;
  if (n < 1) return contour;
  contour.start = point_26_6(points[0]);
  int i = 0;
  // Looking past the last point gives the first one, which is how the closing segment gets its
  // end. For three on-curve points the third step reads index 3, wraps to points[0] and adds the
  // line back to the start.
  const auto pt = [&](int k) -> const FT_Vector& { return i + k < n ? points[i + k] : points[0]; };
  const auto tag = [&](int k) -> unsigned { return static_cast<unsigned char>(i + k < n ? tags[i + k] : tags[0]); };
  while (i < n) {
    OutlineSegment segment;
    if (tag(1) & FT_CURVE_TAG_ON) {
      segment.kind = OutlineSegmentKind::Line;
      segment.points[0] = point_26_6(pt(1));
      i += 1;
    } else if (tag(1) & FT_CURVE_TAG_CUBIC) {
      segment.kind = OutlineSegmentKind::Cubic;
      segment.points[0] = point_26_6(pt(1));
      segment.points[1] = point_26_6(pt(2));
      segment.points[2] = point_26_6(pt(3));
      i += 3;
    } else if (tag(2) & FT_CURVE_TAG_ON) {
      segment.kind = OutlineSegmentKind::Quadratic;
      segment.points[0] = point_26_6(pt(1));
      segment.points[1] = point_26_6(pt(2));
      i += 2;
    } else {
      // Two quadratic control points in a row imply an on-curve point halfway between them. The
      // division is done on the 26.6 integers, so raw values 1 and 2 give 1, not 1.5.
      const FT_Vector mid{(pt(1).x + pt(2).x) / 2, (pt(1).y + pt(2).y) / 2};
      segment.kind = OutlineSegmentKind::Quadratic;
      segment.points[0] = point_26_6(pt(1));
      segment.points[1] = point_26_6(mid);
      // Only the first control point is used up; the second becomes pt(1) of the next round and
      // controls the following curve.
      i += 1;
    }
    contour.segments.push_back(segment);
  }
  return contour;
}

std::optional<RenderInstruction> render_colour_graph_node(FT_Face face, FtOpaquePaint paint,
                                                          std::span<const FT_Color> palette,
                                                          std::size_t palette_entries, Color text_colour) {
  // A new Converter for each call starts with an empty path and a full paint budget.
  Converter converter(face, palette, palette_entries, text_colour);
  return converter.convert(paint);
}

std::vector<ColourStop> colour_line_to_stops(FT_Face face, FT_ColorStopIterator& iterator,
                                             std::span<const FT_Color> palette, std::size_t palette_entries,
                                             Color text_colour) {
  Converter converter(face, palette, palette_entries, text_colour);
  return converter.stops(iterator);
}

}  // namespace morvane::text
