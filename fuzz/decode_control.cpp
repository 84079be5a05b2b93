// Fuzz target: standard-input control commands (ControlCommand) decoded back
// to back, each checked to encode back to its own bytes.
#include <cstddef>
#include <cstdint>

#include "decode_round_trip.hpp"
#include "morvane/protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::fuzz::decode_round_trip<morvane::ControlCommand>(data, size, [](const morvane::ControlCommand&) {});
  return 0;
}
