/*
 * Looks up numeric properties of a VideoFormat in constant tables indexed by its value.
 */
#include "morvane/protocol/messages.hpp"

#include <array>

namespace morvane {

namespace {

// Indexed by the wire index of VideoFormat.
constexpr std::array<uint32_t, kVideoFormatCount> kNtv2Format = {
    1, 2, 3, 11, 12, 10, 8, 9, 23, 24, 25, 6, 7, 28, 29, 30};
// Frames per second times 100: 2997 means 29.97. Lookups use at(), which throws std::out_of_range
// past the table.
constexpr std::array<uint32_t, kVideoFormatCount> kFrameRateX100 = {
    2500, 2997, 3000, 2398, 2400, 2500, 2997, 3000, 5000, 5994, 6000, 2398, 2400, 2500, 2997, 3000};

}  // namespace

uint32_t video_format_to_ntv2(VideoFormat format) {
  return kNtv2Format.at(static_cast<uint32_t>(format));
}

uint32_t frame_rate_x100(VideoFormat format) {
  return kFrameRateX100.at(static_cast<uint32_t>(format));
}

}  // namespace morvane
