// Fuzz target: command-pipe messages (RenderCommandStreamMessage) decoded
// back to back, each checked to encode back to its own bytes, and each
// command list formatted in its debug form as the server's log lines do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "decode_round_trip.hpp"
#include "morvane/protocol/debug.hpp"
#include "morvane/protocol/messages.hpp"

namespace {

void format_message(const morvane::RenderCommandStreamMessage& message) {
  const auto* set = std::get_if<morvane::SetChannelCommands>(&message);
  if (set == nullptr) return;
  const std::string list = morvane::debug_string(set->commands);
  // The formatter is what LOG_* arguments go through; it must agree.
  if (fmt::format("{}", set->commands) != list) std::abort();
  for (const morvane::RenderCommand& command : set->commands) {
    if (morvane::debug_string(command).empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::fuzz::decode_round_trip<morvane::RenderCommandStreamMessage>(data, size, format_message);
  return 0;
}
