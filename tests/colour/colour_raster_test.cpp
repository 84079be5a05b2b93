#include <gtest/gtest.h>

#include <cmath>

#include "text/colour_raster.hpp"
#include "text/sweep_gradient.hpp"

namespace morvane::text {
namespace {

RenderInstruction solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {Solid{r, g, b, a}, {}}; }

RenderInstruction with_child(RenderInstructionType kind, RenderInstruction child) {
  RenderInstruction node{std::move(kind), {}};
  node.children.push_back(std::move(child));
  return node;
}

// A square contour (font units, y up) from (x0, y0) to (x1, y1).
OutlineContour square(float x0, float y0, float x1, float y1) {
  OutlineContour c;
  c.start = {x0, y0};
  c.segments = {{OutlineSegmentKind::Line, {{x1, y0}, {}, {}}},
                {OutlineSegmentKind::Line, {{x1, y1}, {}, {}}},
                {OutlineSegmentKind::Line, {{x0, y1}, {}, {}}},
                {OutlineSegmentKind::Line, {{x0, y0}, {}, {}}}};
  return c;
}

RenderInstruction clipped(OutlineContour contour, RenderInstruction child) {
  Path path;
  path.contours.push_back(std::move(contour));
  return with_child(std::move(path), std::move(child));
}

ColourRaster draw(RenderInstruction tree, int32_t w = 16, int32_t h = 16, Transform t = {}) {
  ColourRaster raster(w, h);
  render_instructions(std::move(tree), t, raster, static_cast<float>(w), static_cast<float>(h));
  return raster;
}

uint32_t alpha(uint32_t p) { return p >> 24; }
uint32_t red(uint32_t p) { return (p >> 16) & 0xFF; }
uint32_t green(uint32_t p) { return (p >> 8) & 0xFF; }
uint32_t blue(uint32_t p) { return p & 0xFF; }

TEST(ColourRaster, SolidPremultiplies) {
  const struct {
    Solid in;
    uint32_t pixel;
  } cases[] = {
      {{255, 128, 0, 128}, 0x80804000u},
      {{255, 255, 255, 255}, 0xFFFFFFFFu},
      {{10, 200, 90, 0}, 0x00000000u},
      {{1, 2, 3, 1}, 0x01000000u},
      {{200, 100, 50, 51}, 0x3328140Au},
  };
  for (const auto& c : cases) {
    const ColourRaster r = draw({c.in, {}}, 4, 4);
    EXPECT_EQ(r.pixel(0, 0), c.pixel) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b) << "," << int(c.in.a);
    EXPECT_EQ(r.pixel(3, 3), c.pixel);
  }
  // Memory order is blue, green, red, alpha.
  const ColourRaster r = draw(solid(255, 128, 0, 128), 1, 1);
  EXPECT_EQ(r.data()[0], 0);
  EXPECT_EQ(r.data()[1], 64);
  EXPECT_EQ(r.data()[2], 128);
  EXPECT_EQ(r.data()[3], 128);
  EXPECT_EQ(r.stride(), 4);
}

TEST(ColourRaster, TransparentSolidLeavesRasterUnchanged) {
  RenderInstruction layers{Layers{}, {}};
  layers.children.push_back(solid(0, 0, 255, 255));
  layers.children.push_back(solid(255, 0, 0, 0));
  EXPECT_EQ(draw(std::move(layers)).pixel(5, 5), 0xFF0000FFu);
}

TEST(ColourRaster, PathWithoutContoursClipsEverything) {
  const ColourRaster r = draw(with_child(Path{}, solid(255, 0, 0, 255)));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(r.pixel(x, y), 0u);
}

TEST(ColourRaster, PathClipsAreNestedAndYFlipped) {
  // Lower-left quarter in tree space (y up) is the bottom-left of the raster.
  const ColourRaster r = draw(clipped(square(0, 0, 8, 8), solid(0, 255, 0, 255)));
  EXPECT_EQ(r.pixel(2, 13), 0xFF00FF00u);
  EXPECT_EQ(r.pixel(2, 2), 0u);
  EXPECT_EQ(r.pixel(13, 13), 0u);
  // Two clips multiply: only their overlap is painted.
  const ColourRaster both = draw(clipped(square(0, 0, 8, 16), clipped(square(4, 0, 16, 8), solid(0, 0, 255, 255))));
  EXPECT_EQ(both.pixel(6, 13), 0xFF0000FFu);
  EXPECT_EQ(both.pixel(2, 13), 0u);
  EXPECT_EQ(both.pixel(10, 13), 0u);
  EXPECT_EQ(both.pixel(6, 2), 0u);
  // Anti-aliased edge: a half-covered column gets about half the alpha.
  const ColourRaster half = draw(clipped(square(0, 0, 8.5f, 16), solid(255, 255, 255, 255)));
  EXPECT_NEAR(static_cast<int>(alpha(half.pixel(8, 8))), 128, 2);
}

TEST(ColourRaster, StartTransformPutsClipBoxCornersAtRasterCorners) {
  // Clip box with bottom-left (bx, by) = (100, 40), 20 x 10 pixels.
  Transform start;
  start.m31 = -100;
  start.m32 = -40;
  EXPECT_FLOAT_EQ(start.apply({100, 50}).x, 0.0f);
  const ColourRaster r = draw(clipped(square(100, 49, 101, 50), solid(255, 0, 0, 255)), 20, 10, start);
  EXPECT_EQ(r.pixel(0, 0), 0xFFFF0000u);   // top-left corner
  EXPECT_EQ(r.pixel(1, 0), 0u);
  const ColourRaster r2 = draw(clipped(square(119, 40, 120, 41), solid(255, 0, 0, 255)), 20, 10, start);
  EXPECT_EQ(r2.pixel(19, 9), 0xFFFF0000u);  // (bx + W, by) is the bottom-right corner
}

TEST(ColourRaster, TransformNodeFollowsCurrent) {
  // Node scale by 2 then current translation by (8, 0): square (0,0)-(4,4)
  // lands at x 8..16, y (tree) 0..8 = raster rows 8..16.
  Transform current;
  current.m31 = 8;
  const ColourRaster r =
      draw(with_child(Transform{2, 0, 0, 2, 0, 0}, clipped(square(0, 0, 4, 4), solid(0, 0, 255, 255))), 16, 16, current);
  EXPECT_EQ(r.pixel(12, 12), 0xFF0000FFu);
  EXPECT_EQ(r.pixel(4, 12), 0u);
  EXPECT_EQ(r.pixel(12, 4), 0u);
}

std::vector<ColourStop> red_to_blue() { return {{0.0f, 255, 0, 0, 255}, {1.0f, 0, 0, 255, 255}}; }

TEST(ColourRaster, LinearGradientAndDegenerateCase) {
  LinearGradient g{Spread::Pad, {0, 0}, {16, 0}, red_to_blue()};
  const ColourRaster r = draw({g, {}}, 16, 1);
  EXPECT_GT(red(r.pixel(0, 0)), 240u);
  EXPECT_GT(blue(r.pixel(15, 0)), 240u);
  EXPECT_NEAR(static_cast<int>(red(r.pixel(8, 0))), 120, 10);
  // Start equal to end: every pixel takes the colour at position 0.
  LinearGradient d{Spread::Pad, {4, 4}, {4, 4}, {{-1.0f, 0, 255, 0, 255}, {1.0f, 0, 0, 255, 255}}};
  const ColourRaster rd = draw({d, {}}, 4, 4);
  EXPECT_EQ(rd.pixel(0, 0), rd.pixel(3, 3));
  EXPECT_NEAR(static_cast<int>(green(rd.pixel(0, 0))), 128, 2);
  EXPECT_NEAR(static_cast<int>(blue(rd.pixel(0, 0))), 128, 2);
}

TEST(ColourRaster, HardEdgeFromStopsAtOnePosition) {
  LinearGradient g{Spread::Pad, {0, 0}, {16, 0},
                   {{0.0f, 255, 0, 0, 255}, {0.5f, 255, 0, 0, 255}, {0.5f, 0, 0, 255, 255}, {1.0f, 0, 0, 255, 255}}};
  const ColourRaster r = draw({g, {}}, 16, 1);
  EXPECT_EQ(r.pixel(6, 0), 0xFFFF0000u);
  EXPECT_EQ(r.pixel(9, 0), 0xFF0000FFu);
}

TEST(ColourRaster, ExtendModes) {
  // Gradient over x 0..4 of a 16-pixel row: red at 0, blue at 1.
  const struct {
    Spread spread;
    int x;
    bool reddish;
  } cases[] = {
      {Spread::Pad, 14, false},    // past the end: last stop
      {Spread::Repeat, 4, true},   // t = 1.1 -> 0.1
      {Spread::Reflect, 4, false}, // t = 1.1 -> 0.9
      {Spread::Repeat, 8, true},
      {Spread::Reflect, 5, false},  // t = 1.375 -> 0.625
  };
  for (const auto& c : cases) {
    LinearGradient g{c.spread, {0, 0}, {4, 0}, red_to_blue()};
    const uint32_t p = draw({g, {}}, 16, 1).pixel(c.x, 0);
    EXPECT_EQ(red(p) > blue(p), c.reddish) << static_cast<int>(c.spread) << " x " << c.x;
  }
  const struct {
    Spread spread;
    float t, expected;
  } table[] = {{Spread::Pad, -0.5f, 0.0f}, {Spread::Pad, 1.5f, 1.0f}, {Spread::Repeat, 1.25f, 0.25f},
               {Spread::Repeat, -0.25f, 0.75f}, {Spread::Reflect, 1.25f, 0.75f}, {Spread::Reflect, -0.25f, 0.25f},
               {Spread::Reflect, 2.25f, 0.25f}};
  for (const auto& c : table) EXPECT_FLOAT_EQ(apply_spread(c.spread, c.t), c.expected);
}

TEST(ColourRaster, RadialFromPointAndScaledRadius) {
  // start radius 0 at the centre, end radius 4: red at the centre, blue at 4+.
  RadialGradient g{Spread::Pad, 0.0f, 4.0f, {8, 8}, {8, 8}, red_to_blue()};
  const ColourRaster r = draw({g, {}}, 16, 16);
  EXPECT_GT(red(r.pixel(8, 8)), 200u);
  EXPECT_GT(blue(r.pixel(8, 14)), 240u);
  // Under a uniform scale of 2 the radius doubles: 6 pixels out is still mid-way.
  RadialGradient g2{Spread::Pad, 0.0f, 4.0f, {4, 4}, {4, 4}, red_to_blue()};
  const ColourRaster r2 = draw({g2, {}}, 16, 16, Transform{2, 0, 0, 2, 0, 0});
  const uint32_t mid = r2.pixel(8, 2);  // raster y = 16 - 8 - 6 = 2, 6 px above the centre
  EXPECT_GT(red(mid), 40u);
  EXPECT_GT(blue(mid), 150u);
  EXPECT_GT(blue(r2.pixel(8, 8 + 1)), 0u);
}

TEST(ColourRaster, SweepTurnsCounterClockwiseFromTheRight) {
  // 0 to 360 degrees, red to blue: right of centre red, above it a quarter on.
  SweepGradient g{Spread::Pad, 0.0f, 360.0f, {16, 16}, red_to_blue()};
  const ColourRaster r = draw({g, {}}, 32, 32);
  const uint32_t right = r.pixel(28, 15);  // just above the axis, angle near 0
  const uint32_t up = r.pixel(16, 4);      // 90 degrees as seen
  const uint32_t down = r.pixel(16, 28);   // 270 degrees
  EXPECT_GT(red(right), 240u);
  EXPECT_NEAR(static_cast<int>(blue(up)), 64, 6);
  EXPECT_NEAR(static_cast<int>(blue(down)), 191, 6);
}

// Gradients live in the paint's own space: a stretch or skew of the
// current transform shapes them as it shapes outlines.
TEST(ColourRaster, RadialUnderAStretchIsAnEllipse) {
  // Radius 4 about (4, 8), x stretched by 2: 8 px wide, 4 px tall.
  RadialGradient g{Spread::Pad, 0.0f, 4.0f, {4, 8}, {4, 8}, red_to_blue()};
  const ColourRaster r = draw({g, {}}, 16, 16, Transform{2, 0, 0, 1, 0, 0});
  const uint32_t right = r.pixel(13, 7);  // 5.5 px right of the centre: t about 0.7
  EXPECT_GT(red(right), 40u);
  EXPECT_GT(blue(right), 130u);
  EXPECT_EQ(red(r.pixel(8, 2)), 0u) << "5.5 px above the centre is past the end circle";
  EXPECT_GT(red(r.pixel(8, 7)), 200u);
}

TEST(ColourRaster, SweepAnglesAreMeasuredInThePaintsOwnSpace) {
  const Transform stretch{2, 0, 0, 1, 16, 16};
  const Transform skew{1, 0, 1, 1, 16, 16};  // x' = x + y
  const struct {
    const char* name;
    Transform t;
    int32_t x, y;
  } cases[] = {{"stretch", stretch, 26, 11}, {"stretch_below", stretch, 7, 21}, {"skew", skew, 21, 11},
               {"skew_left", skew, 9, 12}};
  for (const auto& c : cases) {
    // 0 to 360 degrees from red to blue about the paint's origin.
    SweepGradient g{Spread::Pad, 0.0f, 360.0f, {0, 0}, red_to_blue()};
    const ColourRaster r = draw({g, {}}, 32, 32, c.t);
    // The pixel centre back in paint space (y up), undoing the flip and the
    // transform, and the blue its angle there gives.
    const double rx = c.x + 0.5 - c.t.m31;
    const double ry = (32.0 - (c.y + 0.5)) - c.t.m32;
    const double det = double{c.t.m11} * c.t.m22 - double{c.t.m12} * c.t.m21;
    const double px = (rx * c.t.m22 - ry * c.t.m21) / det;
    const double py = (ry * c.t.m11 - rx * c.t.m12) / det;
    double angle = std::atan2(py, px) * 180.0 / 3.14159265358979;
    if (angle < 0) angle += 360.0;
    EXPECT_NEAR(static_cast<double>(blue(r.pixel(c.x, c.y))), 255.0 * angle / 360.0, 3.0) << c.name;
  }
}

RenderInstruction composite(uint8_t mode) {
  // Backdrop: left half red. Source: top half blue.
  Composite c{mode, std::make_unique<RenderInstruction>(clipped(square(0, 0, 8, 16), solid(255, 0, 0, 255)))};
  return with_child(std::move(c), clipped(square(0, 8, 16, 16), solid(0, 0, 255, 255)));
}

TEST(ColourRaster, CompositeModes) {
  const uint32_t R = 0xFFFF0000u, B = 0xFF0000FFu;
  // Pixels: top-left (both), top-right (source only), bottom-left (backdrop only), bottom-right (none).
  const struct {
    uint8_t mode;
    uint32_t tl, tr, bl, br;
  } cases[] = {
      {0, 0, 0, 0, 0},  // clear
      {2, R, 0, R, 0},  // destination: backdrop only
      {3, B, B, R, 0},  // source-over
      {5, B, 0, 0, 0},  // source-in: source where the backdrop has coverage
      {1, B, B, 0, 0},  // source
  };
  for (const auto& c : cases) {
    const ColourRaster r = draw(composite(c.mode));
    EXPECT_EQ(r.pixel(4, 4), c.tl) << "mode " << int(c.mode);
    EXPECT_EQ(r.pixel(12, 4), c.tr) << "mode " << int(c.mode);
    EXPECT_EQ(r.pixel(4, 12), c.bl) << "mode " << int(c.mode);
    EXPECT_EQ(r.pixel(12, 12), c.br) << "mode " << int(c.mode);
  }
  // Every mode draws without leaving a layer behind: a later fill still lands.
  for (uint8_t mode = 0; mode < 28; ++mode) {
    RenderInstruction layers{Layers{}, {}};
    layers.children.push_back(composite(mode));
    layers.children.push_back(clipped(square(15, 0, 16, 1), solid(0, 255, 0, 255)));
    EXPECT_EQ(draw(std::move(layers)).pixel(15, 15), 0xFF00FF00u) << "mode " << int(mode);
  }
}

TEST(ColourRaster, ZeroSizeRasterDrawsNothing) {
  ColourRaster r(0, 5);
  render_instructions(solid(1, 2, 3, 4), {}, r, 0.0f, 5.0f);
  EXPECT_EQ(r.width(), 0);
}

}  // namespace
}  // namespace morvane::text
