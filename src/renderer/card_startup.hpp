// Card start-up: opens the card given on the command line, claims it for
// this process, subscribes to the first channel's output vertical events,
// genlocks it to the external reference and, on a card with a single LTC
// input that can take LTC on its reference port, enables that input.
#pragma once

#include <cstdint>

#include "morvane/protocol/result.hpp"
#include "morvane/protocol/types.hpp"
#include "renderer/shared_state.hpp"

namespace morvane {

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

}  // namespace morvane
