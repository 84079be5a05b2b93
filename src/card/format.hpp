// The card's side of a client's VideoFormat: the one place where it becomes
// the device library's NTV2VideoFormat, and what the card says about it.
#pragma once

#include <cstdint>

#include "card/card_handle.hpp"
#include "card/format_descriptor_handle.hpp"
#include "morvane/protocol/messages.hpp"

namespace morvane::card {

// The device library's number of `format`.
NTV2VideoFormat ntv2_format(VideoFormat format);

// Whether the card can play `format`.
bool can_do_format(const SharedCard& card, VideoFormat format);

// The raster geometry of `format` in the given frame-buffer format, without
// VANC lines.
FormatDescriptorHandle format_descriptor(VideoFormat format, NTV2FrameBufferFormat frame_buffer_format);

// The card's numbers of frame stores and of SDI video outputs.
uint32_t frame_store_count(const SharedCard& card);
uint32_t output_count(const SharedCard& card);

}  // namespace morvane::card
