/*
 * Runs two helpers of the server over tables of inputs: the text form of a duration, and the check
 * that a bitmap's byte length fits its width and height.
 */
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "server/command_thread.hpp"
#include "server/control_thread.hpp"

namespace morvane::server {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, LargestUnitWithTheDecimalsItNeeds) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  for (const Case& c : {Case{0, "0ns"}, Case{999, "999ns"}, Case{1000, "1µs"},
                        Case{12'500, "12.5µs"}, Case{1'000'001, "1.000001ms"},
                        Case{3'000'000, "3ms"}, Case{2'250'000'000, "2.25s"},
                        Case{1'000'000'001, "1.000000001s"}, Case{120'000'000'000, "120s"}}) {
    EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(BitmapLength, ExactProductAndOverflowNeverMatches) {
  struct Case {
    uint64_t w, h, len;
    bool match;
  };
  // Four bytes a pixel, so 2 x 2 needs 16. 2^62 x 1 x 4 is 2^64, which wraps to 0 in 64 bits and
  // must still not match. (2^61 - 1) x 2 x 4 is 2^64 - 8, which fits.
  for (const Case& c : {Case{2, 2, 16, true}, Case{2, 2, 15, false}, Case{0, 0, 0, true},
                        Case{0, 5, 0, true}, Case{uint64_t{1} << 32, uint64_t{1} << 32, 0, false},
                        Case{uint64_t{1} << 62, 1, 0, false},
                        Case{(uint64_t{1} << 61) - 1, 2, UINT64_MAX - 7, true}}) {
    EXPECT_EQ(bitmap_length_matches(c.w, c.h, c.len), c.match) << c.w << " x " << c.h;
  }
}

}  // namespace
}  // namespace morvane::server
