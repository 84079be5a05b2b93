// The messages on the four pipes and standard input. Variant order is wire
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "morvane/protocol/types.hpp"

namespace morvane {

// command_pipe, client to server.
struct SetChannelCommands {
  uint32_t channel = 0;
  std::vector<RenderCommand> commands;
  friend bool operator==(const SetChannelCommands&, const SetChannelCommands&) = default;
};
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
using RenderCommandStreamMessage = std::variant<SetChannelCommands, Resume>;

// The 16 formats a client may choose, in wire order.
enum class VideoFormat : uint32_t {
  Format1080i50 = 0,
  Format1080i5994 = 1,
  Format1080i60 = 2,
  Format1080p2398 = 3,
  Format1080p24 = 4,
  Format1080p25 = 5,
  Format1080p2997 = 6,
  Format1080p30 = 7,
  Format1080p50a = 8,
  Format1080p5994a = 9,
  Format1080p60a = 10,
  Format1080psf2398 = 11,
  Format1080psf24 = 12,
  Format1080psf25 = 13,
  Format1080psf2997 = 14,
  Format1080psf30 = 15,
};
inline constexpr uint32_t kVideoFormatCount = 16;

// The card library's NTV2VideoFormat number of a format.
uint32_t video_format_to_ntv2(VideoFormat format);
// Frames per second times 100 (2997 for 29.97).
uint32_t frame_rate_x100(VideoFormat format);

// Standard input, client to server; each gets one reply on reply_pipe.
struct SetFormat {
  VideoFormat format = VideoFormat::Format1080i50;
  friend bool operator==(const SetFormat&, const SetFormat&) = default;
};
struct GetChannelCount {
  friend bool operator==(const GetChannelCount&, const GetChannelCount&) = default;
};
struct GetOutputCount {
  friend bool operator==(const GetOutputCount&, const GetOutputCount&) = default;
};
struct SetupChannel {
  uint32_t channel = 0;
  friend bool operator==(const SetupChannel&, const SetupChannel&) = default;
};
struct RouteOutput {
  uint32_t channel = 0;
  uint16_t sdi_output = 0;
  std::optional<uint16_t> key_output;
  friend bool operator==(const RouteOutput&, const RouteOutput&) = default;
};
struct ShowPreview {
  uint32_t channel = 0;
  friend bool operator==(const ShowPreview&, const ShowPreview&) = default;
};
struct SetTimecode {
  RP188 timecode;
  friend bool operator==(const SetTimecode&, const SetTimecode&) = default;
};
struct AddBitmap {
  uint32_t id = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> data;  // RGBA, top row first
  friend bool operator==(const AddBitmap&, const AddBitmap&) = default;
};
struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
using ControlCommand = std::variant<SetFormat, GetChannelCount, GetOutputCount, SetupChannel,
                                    RouteOutput, ShowPreview, SetTimecode, AddBitmap, Exit>;

// timecode_pipe, server to client; one per frame (tag u32 0 on the wire).
struct TimecodeReport {
  std::vector<std::optional<RP188>> timecodes;  // one per LTC input, in input order
  uint32_t reference = 0;                       // NTV2ReferenceSource number
  friend bool operator==(const TimecodeReport&, const TimecodeReport&) = default;
};

}  // namespace morvane
