/*
 * Checks the building blocks of the paint graph conversion without opening a font: palette colours
 * with alpha, gradient stop positions, outline contours, transform products and the debug text of
 * a skew paint. Inputs are FreeType's fixed-point values and expected results are written out by
 * hand, mostly as tables whose rows are looped over. The cases are independent and share only the
 * small segment builders.
 */
#include <gtest/gtest.h>

#include "text/colour_graph.hpp"

namespace morvane::text {
namespace {

TEST(ColourOfIndex, AlphaRule) {
  // FT_Color lists blue, green, red, alpha, so {10, 20, 30, 255} is expected back as r 30, g 20, b
  // 10.
  const FT_Color palette[] = {{10, 20, 30, 255}, {1, 2, 3, 128}};
  struct Case {
    FT_UInt16 index;
    FT_F2Dot14 alpha;
    Color text;
    Solid expected;
  };
  // Alpha is 2.14 fixed point, 16384 being 1.0, and scales the entry's own alpha with the fraction
  // dropped: 8192 on 255 gives 127.5, so 127, and 12288 gives 191.25, so 191. Values outside 0 to
  // 1 are clamped: -16384 gives 0 and 20000 gives 255. Index 0xFFFF takes the text colour instead
  // of a palette entry, with its alpha scaled too: 200 at one half is 100.
  const Case cases[] = {
      {0, 16384, {}, {30, 20, 10, 255}},
      {0, 8192, {}, {30, 20, 10, 127}},
      {0, 12288, {}, {30, 20, 10, 191}},
      {0, -16384, {}, {30, 20, 10, 0}},
      {0, 20000, {}, {30, 20, 10, 255}},
      {1, 16384, {}, {3, 2, 1, 128}},
      {1, 8192, {}, {3, 2, 1, 64}},
      {0xFFFF, 16384, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {0xFFFF, 8192, {200, 100, 50, 200}, {200, 100, 50, 100}},
      {2, 16384, {}, {0, 0, 0, 0}},  // beyond the palette: transparent
  };
  for (const Case& c : cases) {
    const Solid s = colour_of_index(c.index, c.alpha, palette, 2, c.text);
    EXPECT_EQ(s.r, c.expected.r) << c.index << " " << c.alpha;
    EXPECT_EQ(s.g, c.expected.g) << c.index << " " << c.alpha;
    EXPECT_EQ(s.b, c.expected.b) << c.index << " " << c.alpha;
    EXPECT_EQ(s.a, c.expected.a) << c.index << " " << c.alpha;
  }
  // The entry count limits the palette even when the span is longer.
  EXPECT_EQ(colour_of_index(1, 16384, palette, 1, {}).a, 0);
}

TEST(ColourStopPosition, FixedPointForms) {
  // The last case is the largest 2.14 value, just under 2, so positions above 1 must come through
  // unclamped.
  const std::pair<long, float> cases[] = {{-16384, -1.0f}, {0, 0.0f}, {8192, 0.5f}, {16384, 1.0f}, {32767, 32767.0f / 16384.0f}};
  for (auto [raw, expected] : cases) {
    FT_ColorStop stop{};
    // This FreeType's field type decides the scale; feed the same fraction.
    if constexpr (std::is_same_v<decltype(stop.stop_offset), FT_F2Dot14>) {
      stop.stop_offset = static_cast<FT_F2Dot14>(raw);
    } else {
      // The other form is 16.16, where 1.0 is 65536 instead of 16384, hence the factor 4: 8192
      // becomes 32768, still 0.5.
      stop.stop_offset = raw * 4;
    }
    EXPECT_FLOAT_EQ(colour_stop_position(stop), expected) << raw;
  }
}

// Points go in as 26.6 integers, while expected segments are in pixels, so 640 in a row
// corresponds to 10.
struct ContourCase {
  const char* name;
  std::vector<FT_Vector> points;  // 26.6
  std::vector<char> tags;
  std::vector<OutlineSegment> expected;
};

// These builders fill only the points their kind uses and leave the rest zero.
OutlineSegment line(float x, float y) { return {OutlineSegmentKind::Line, {{x, y}, {}, {}}}; }
OutlineSegment quad(float cx, float cy, float x, float y) {
  return {OutlineSegmentKind::Quadratic, {{cx, cy}, {x, y}, {}}};
}
OutlineSegment cubic(float ax, float ay, float bx, float by, float x, float y) {
  return {OutlineSegmentKind::Cubic, {{ax, ay}, {bx, by}, {x, y}}};
}

TEST(ContourFromPoints, Shapes) {
  constexpr char on = FT_CURVE_TAG_ON, conic = FT_CURVE_TAG_CONIC, cub = FT_CURVE_TAG_CUBIC;
  // A contour always ends back at its first point, so four on-curve points give four lines. In the
  // truncation row the midpoint of (1, 0) and (2, 1) is (3 / 2, 1 / 2), which integer division
  // makes (1, 0), or 1/64 and 0 in pixels. In the last row the conic first point is both the start
  // and the control of the closing quadratic.
  const ContourCase cases[] = {
      {"four on-curve points",
       {{0, 0}, {640, 0}, {640, 640}, {0, 640}},
       {on, on, on, on},
       {line(10, 0), line(10, 10), line(0, 10), line(0, 0)}},
      {"two conics in a row take their midpoint",
       {{0, 0}, {640, 0}, {640, 640}, {0, 640}},
       {on, conic, conic, on},
       {quad(10, 0, 10, 5), quad(10, 10, 0, 10), line(0, 0)}},
      {"midpoint truncates toward zero in 26.6",
       {{0, 0}, {1, 0}, {2, 1}, {0, 64}},
       {on, conic, conic, on},
       {quad(1 / 64.0f, 0, 1 / 64.0f, 0), quad(2 / 64.0f, 1 / 64.0f, 0, 1), line(0, 0)}},
      {"cubic",
       {{0, 0}, {64, 128}, {192, 128}, {256, 0}},
       {on, cub, cub, on},
       {cubic(1, 2, 3, 2, 4, 0), line(0, 0)}},
      {"closing conic wraps to the start",
       {{0, 0}, {640, 0}, {640, 640}},
       {on, on, conic},
       {line(10, 0), quad(10, 10, 0, 0)}},
      {"one point gives one line back to itself", {{64, 64}}, {on}, {line(1, 1)}},
      {"off-curve first point still starts the contour",
       {{64, 0}, {128, 0}, {128, 64}},
       {conic, on, on},
       {line(2, 0), line(2, 1), quad(1, 0, 1, 0)}},
  };
  for (const ContourCase& c : cases) {
    const OutlineContour contour = contour_from_points(c.points.data(), c.tags.data(), static_cast<int>(c.points.size()));
    EXPECT_FLOAT_EQ(contour.start.x, c.points[0].x / 64.0f) << c.name;
    EXPECT_FLOAT_EQ(contour.start.y, c.points[0].y / 64.0f) << c.name;
    // Asserted, not expected, because the loop below indexes the contour's segments by the
    // expected count.
    ASSERT_EQ(contour.segments.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const OutlineSegment& got = contour.segments[i];
      const OutlineSegment& want = c.expected[i];
      EXPECT_EQ(got.kind, want.kind) << c.name << " segment " << i;
      // Only the points that the kind uses are compared: one for a line, two for a quadratic,
      // three for a cubic.
      const int used = want.kind == OutlineSegmentKind::Line ? 1 : want.kind == OutlineSegmentKind::Quadratic ? 2 : 3;
      for (int k = 0; k < used; ++k) {
        EXPECT_FLOAT_EQ(got.points[k].x, want.points[k].x) << c.name << " segment " << i << " point " << k;
        EXPECT_FLOAT_EQ(got.points[k].y, want.points[k].y) << c.name << " segment " << i << " point " << k;
      }
    }
  }
  // Both arrays are null here, so a count of zero has to return before any point or tag is read.
  EXPECT_TRUE(contour_from_points(nullptr, nullptr, 0).segments.empty());
}

// Order matters: (1, 1) scaled to (2, 3) and then moved is (12, 23), but moved to (11, 21) and
// then scaled is (22, 63).
TEST(TransformProduct, AppliesFirstThenSecond) {
  const Transform scale{2, 0, 0, 3, 0, 0};
  const Transform move{1, 0, 0, 1, 10, 20};
  const Transform rot{0, 1, -1, 0, 0, 0};  // 90 degrees counter-clockwise
  struct Case {
    Transform first, then;
    Point in, out;
  };
  const Case cases[] = {
      {scale, move, {1, 1}, {12, 23}},
      {move, scale, {1, 1}, {22, 63}},
      {rot, move, {1, 0}, {10, 21}},
      {move, rot, {1, 0}, {-20, 11}},
      {Transform{}, scale, {5, 7}, {10, 21}},
  };
  for (const Case& c : cases) {
    // The product must agree with applying the two transforms one after the other, so both results
    // are held against the same expected point.
    const Point p = Transform::product(c.first, c.then).apply(c.in);
    const Point q = c.then.apply(c.first.apply(c.in));
    EXPECT_FLOAT_EQ(p.x, c.out.x);
    EXPECT_FLOAT_EQ(p.y, c.out.y);
    EXPECT_FLOAT_EQ(q.x, c.out.x);
    EXPECT_FLOAT_EQ(q.y, c.out.y);
  }
}

TEST(FtPaintSkew, DebugForm) {
  // The pointer is a made-up address: debug_form may print it but must not follow it. Angles
  // appear as raw fixed-point integers, 65536 and not 1.0.
  FtPaintSkew skew{{reinterpret_cast<FT_Byte*>(0x1234), 1}, 65536, -32768, 0, 7};
  EXPECT_EQ(debug_form(skew),
            "FtPaintSkew { paint: FtOpaquePaint { p: 0x1234, insert_root_transform: 1 }, x_skew_angle: 65536, "
            "y_skew_angle: -32768, center_x: 0, center_y: 7 }");
}

}  // namespace
}  // namespace morvane::text
