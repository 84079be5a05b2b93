/*
 * Converts the command line into four pipe descriptors and an optional card index, then wraps the
 * descriptors in owning pipe ends. Parsing works on numbers alone and opens or closes nothing;
 * ownership starts in take_pipes(), so call it once per set of descriptors.
 */
#include <fmt/format.h>

#include "main/startup.hpp"

namespace morvane {

Result<uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return failure(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // A lone "+" passes the empty check above and is reported as an invalid digit instead.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return failure(std::string("invalid digit found in string"));
  uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return failure(std::string("invalid digit found in string"));
    // value is at most UINT32_MAX before this step, so the 64-bit result cannot overflow, however
    // long the text is.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) {
      too_large = true;
      value = UINT32_MAX;  // keep scanning: a bad digit later is still a bad digit
    }
  }
  if (too_large) return failure(std::string("number too large to fit in target type"));
  return static_cast<uint32_t>(value);
}

Result<Arguments, std::string> parse_arguments(std::span<const char* const> args) {
  std::vector<uint32_t> values;
  for (const char* arg : args) {
    auto value = parse_u32(arg);
    if (!value.ok()) return failure(std::move(value).error());
    values.push_back(*value);
  }
  // Checked after every argument has parsed, so "3 x" reports the bad digit and not the count.
  if (values.size() < 4) {
    return failure(fmt::format(
        "expected the timecode, reply, command and acknowledgement pipe descriptors, got {} "
        "argument{}",
        values.size(), values.size() == 1 ? "" : "s"));
  }
  Arguments a;
  a.timecode_pipe = values[0];
  a.reply_pipe = values[1];
  a.command_pipe = values[2];
  a.ack_pipe = values[3];
  if (values.size() > 4) a.card_index = values[4];
  return a;
}

StartupPipes take_pipes(const Arguments& a) {
  // Descriptor numbers above INT_MAX cannot be open; as ints they become
  // negative and their close fails like any other bad descriptor.
  return StartupPipes{PipeWriter(static_cast<int>(a.timecode_pipe)),
                      PipeWriter(static_cast<int>(a.reply_pipe)),
                      PipeReader(static_cast<int>(a.command_pipe)),
                      PipeWriter(static_cast<int>(a.ack_pipe))};
}

}  // namespace morvane
