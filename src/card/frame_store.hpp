// A card channel's frame store: its configuration when the channel is set up,
// and its format when the format changes. Every call to the card that sets a
// frame store's video format is here.
#pragma once

#include <cstdint>

#include "card/card_handle.hpp"
#include "card/format_descriptor_handle.hpp"
#include "morvane/protocol/messages.hpp"

namespace morvane::card {

// Control thread, at channel set-up: the frame store of `channel` plays
// `format` in ARGB, top row first, synchronised to the frame, its output
// vertical events subscribed, and its RGB output goes into the video input of
// the channel's colour-space converter. False on the first failed card call
// or crosspoint look-up; the earlier calls stay.
bool configure_frame_store(CardHandle& card, uint32_t channel, VideoFormat format);

// Render thread, at a format change: the frame store of `channel` plays the
// descriptor's video format. False when the card refuses.
bool set_frame_store_format(CNTV2Card* card, uint32_t channel, const FormatDescriptorHandle& descriptor);

}  // namespace morvane::card
