// Pure look-ups of the crosspoint numbering and of raster geometry.
#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"
#include "shared.hpp"

namespace morvane::sim {

uint32_t frame_buffer_output_xpt(uint32_t channel, bool is_rgb, bool is_425) {
  const OutputXptKind kind = is_rgb ? (is_425 ? OutputXptKind::FrameBufferRgb425 : OutputXptKind::FrameBufferRgb)
                                    : (is_425 ? OutputXptKind::FrameBufferYuv425 : OutputXptKind::FrameBufferYuv);
  return output_xpt(kind, channel);
}

uint32_t csc_input_xpt(uint32_t channel, bool is_key_input) {
  return input_xpt(is_key_input ? InputXptKind::CscKeyInput : InputXptKind::CscVideoInput, channel);
}

uint32_t csc_output_xpt(uint32_t channel, bool is_key, bool is_rgb) {
  const OutputXptKind kind =
      is_key ? OutputXptKind::CscKeyYuv : (is_rgb ? OutputXptKind::CscVideoRgb : OutputXptKind::CscVideoYuv);
  return output_xpt(kind, channel);
}

uint32_t sdi_output_input_xpt(uint32_t channel, bool is_ds2) {
  return input_xpt(is_ds2 ? InputXptKind::SdiOutDs2Input : InputXptKind::SdiOutInput, channel);
}

namespace {
// Searches the kinds 1..kinds and channels 0..7 for the number.
template <class Kind>
bool decode_xpt(uint32_t xpt, uint32_t kinds, uint32_t (*encode)(Kind, uint32_t), Kind& kind, uint32_t& channel) {
  // Inverts the encoder by trying each pair, so the numbering is defined in one place. When
  // nothing matches, kind and channel are left untouched.
  for (uint32_t k = 1; k <= kinds; ++k) {
    for (uint32_t c = 0; c < kMaxChannels; ++c) {
      if (encode(static_cast<Kind>(k), c) == xpt) {
        kind = static_cast<Kind>(k);
        channel = c;
        return true;
      }
    }
  }
  return false;
}
}  // namespace

bool decode_output_xpt(uint32_t xpt, OutputXptKind& kind, uint32_t& channel) {
  // CscKeyYuv serves as the upper bound, so a kind numbered after it would not be found.
  return decode_xpt(xpt, static_cast<uint32_t>(OutputXptKind::CscKeyYuv), &output_xpt, kind, channel);
}

bool decode_input_xpt(uint32_t xpt, InputXptKind& kind, uint32_t& channel) {
  // kInputKinds also sizes the shared routes table, so a decoded kind minus one is a valid row
  // there.
  return decode_xpt(xpt, kInputKinds, &input_xpt, kind, channel);
}

uint32_t standard_from_video_format(uint32_t format) {
  constexpr uint32_t k1080 = 0, k1080p = 4, kInvalid = 16;
  const FormatInfo* f = find_format(format);
  if (!f) return kInvalid;
  // Segmented formats count as having fields: format 1 gives 0, format 9 gives 4, and an unknown
  // format gives 16.
  return f->fields ? k1080 : k1080p;
}

FormatDescriptor::FormatDescriptor(uint32_t format, uint32_t frame_buffer_format, uint32_t vanc_mode)
    : format_(format) {
  constexpr uint32_t kArgb = 2, kRgba = 3;
  // Every format we know is 1920 x 1080; only 4-byte RGB formats without
  // ancillary lines are modelled, anything else has no geometry.
  if (!find_format(format) || vanc_mode != 0 ||
      (frame_buffer_format != kArgb && frame_buffer_format != kRgba)) {
    // The size members keep their defaults; sdi_picture recognises this case by a total of 0
    // bytes.
    return;
  }
  width_ = 1920;
  height_ = 1080;
  // 1920 * 4 is 7680 bytes a row and 8,294,400 a frame, which must fit in one frame slot or
  // read_frame refuses it.
  bytes_per_row_ = width_ * 4;
}

}  // namespace morvane::sim
