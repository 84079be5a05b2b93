// Card start-up and hand-back. Start-up opens the card given on the command
// line, claims it for this process, subscribes to the first channel's output
// vertical events, genlocks it to the external reference and, on a card with
// a single LTC input that can take LTC on its reference port, enables that
// input. The hand-back at exit undoes it.
#pragma once

#include <cstdint>

#include "card/card_handle.hpp"
#include "morvane/protocol/result.hpp"
#include "morvane/protocol/types.hpp"

namespace morvane::card {

struct CardStartup {
  SharedCard card;              // locked, claimed with APP_SIGNATURE
  uint32_t num_ltc_inputs = 0;  // for the timecode thread
};

// Main thread, before any shared state exists. Logs each step at info level
// (target morvane_aja_server::renderer). On failure the card is already given
// back: not claimed yet, it is only deleted; claimed, it is released and then
// deleted, and a refused release ends the process with "Failed to release
// lock on card". Errors: NoSuchDevice, DeviceNotReady, DeviceBusy,
// ConfigurationError.
Result<CardStartup, Error> start_card(uint32_t card_index);

// At exit, once no other thread uses the card: unsubscribes channel 0,
// unlocks all DMA buffers, releases the claim with one retry and deletes the
// card object. Ends the process when `card` is not the handle's only
// reference, or when the claim cannot be released ("Failed to release lock on
// card").
void hand_back_card(SharedCard card);

}  // namespace morvane::card
