/*
 * Pins the arithmetic behind text layout where plain casts and divisions go wrong: saturating
 * float conversion, 26.6 fixed point, the offset of a line within its maximum width, and the size
 * that makes a line fit. The fitting cases build on the saturating rules, since a zero measured
 * width yields infinity or NaN that must still end in a defined size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/text_layout.hpp"

namespace morvane::text {
namespace {

TEST(SaturateCast, NanZeroLimitsAndTruncation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturate_cast<uint32_t>(nan), 0u);
  EXPECT_EQ(saturate_cast<uint32_t>(-1.5f), 0u);
  EXPECT_EQ(saturate_cast<uint32_t>(inf), 4294967295u);
  EXPECT_EQ(saturate_cast<uint32_t>(1e10f), 4294967295u);
  EXPECT_EQ(saturate_cast<uint32_t>(79.99f), 79u);
  EXPECT_EQ(saturate_cast<int32_t>(nan), 0);
  // Truncation goes towards zero, so -3.9 gives -3 and not the floor, -4.
  EXPECT_EQ(saturate_cast<int32_t>(-3.9f), -3);
  EXPECT_EQ(saturate_cast<int32_t>(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_cast<int32_t>(-inf), std::numeric_limits<int32_t>::min());
}

TEST(FixedPoint, DividedAndTruncated) {
  // -65 / 64 is -1.015625, which truncates to -1; an arithmetic shift right by 6 would give -2.
  EXPECT_EQ(truncated_26_6(-65), -1.0f);
  EXPECT_EQ(truncated_26_6(65), 1.0f);
  EXPECT_EQ(truncated_26_6(-63), 0.0f);
  EXPECT_EQ(from_26_6(-65), -65.0f / 64.0f);
}

TEST(Align, OffsetsAndRescale) {
  struct Case {
    FontAlignment alignment;
    int32_t w;
    int32_t m;
    int32_t offset;
    bool rescale;
  };
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // The offset is M - W for Right and half of that, truncated, for Center: (200 - 101) / 2 is 49.
  // A line wider than M gets offset 0 and is rescaled, while Fit rescales at any width. A line
  // exactly as wide as M is left alone.
  const Case cases[] = {
      {FontAlignment::Left, 150, 200, 0, false},
      {FontAlignment::Left, 201, 200, 0, true},
      {FontAlignment::Center, 101, 200, 49, false},
      {FontAlignment::Center, 200, 200, 0, false},
      {FontAlignment::Center, 201, 200, 0, true},
      {FontAlignment::Right, 80, 200, 120, false},
      {FontAlignment::Right, 300, 200, 0, true},
      {FontAlignment::Fit, 100, 200, 0, true},
      {FontAlignment::Fit, 300, 200, 0, true},
      // max_width 0x80000000 reads as the most negative M; M - W wraps.
      {FontAlignment::Right, 1, kMin, 2147483647, true},
      {FontAlignment::Center, 1, kMin, 1073741823, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "alignment " << static_cast<int>(c.alignment) << " W " << c.w
                                    << " M " << c.m);
    const Alignment a = align(c.alignment, c.w, c.m);
    EXPECT_EQ(a.offset, c.offset);
    EXPECT_EQ(a.rescale, c.rescale);
  }
}

TEST(Fit, FittedSizeAndVerticalStretch) {
  struct Case {
    uint64_t max_width;
    float total;
    uint64_t size;
    uint32_t fitted;
    bool rescaled;
    float stretch;
  };
  // A zero divisor: it gives infinity when max_width is positive and NaN when max_width is 0 too.
  const float nan_total = 0.0f;
  // The fitted size is max_width / total x size, saturated to 32 bits, and the stretch is size /
  // fitted. In the first row 200 / 100 x 40 is 80 and 40 / 80 is 0.5. A result of 0 means no
  // rescale: the original size is kept with a stretch of 1.
  const Case cases[] = {
      {200, 100.0f, 40, 80, true, 0.5f},   // stretched to twice the width
      {200, 300.0f, 30, 20, true, 1.5f},   // squeezed; emoji drawn 1.5 times as tall
      {200, nan_total, 40, 4294967295u, true, 40.0f / 4294967295.0f},  // nothing measured: factor infinite
      {0, nan_total, 40, 40, false, 1.0f},  // 0 / 0: NaN, P 0, no rescale
      {200, nan_total, 0, 0, false, 1.0f},  // infinity x 0: NaN
      {1, 1000.0f, 10, 10, false, 1.0f},   // P truncates to 0: no rescale, P = size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_width << " / " << c.total << " x " << c.size);
    const Fit f = fit(c.max_width, c.total, c.size);
    EXPECT_EQ(f.fitted_size, c.fitted);
    EXPECT_EQ(f.rescaled, c.rescaled);
    EXPECT_FLOAT_EQ(f.vertical_stretch, c.stretch);
  }
  // Without fitting, the size keeps its low 32 bits instead of saturating, so 2^32 + 7 becomes 7.
  EXPECT_EQ(no_fit((uint64_t{1} << 32) + 7).fitted_size, 7u);
}

}  // namespace
}  // namespace morvane::text
