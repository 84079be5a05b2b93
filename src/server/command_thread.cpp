/*
 * Moves command lists from the client to the channels. The loop in command_thread_main decodes one
 * message at a time; a list goes into the slot that channel set-up placed in the ChannelMap, and a
 * Resume only clears the hold flag. Each message is acknowledged after its effect has taken place,
 * so the client can rely on that order. format_duration serves the trace line about the channels
 * lock.
 */
#include "server/command_thread.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "log/log.hpp"
#include "morvane/protocol/replies.hpp"
#include "morvane/protocol/wire.hpp"
#include "server/renderer.hpp"

namespace morvane::server {

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as "0ns".
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  struct Unit {
    uint64_t scale;
    const char* name;
  };
  // Ordered from largest to smallest, because the first unit that fits is used.
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  for (const Unit& u : kUnits) {
    if (ns < u.scale) continue;
    std::string out = fmt::format("{}", ns / u.scale);
    uint64_t frac = ns % u.scale;
    if (frac != 0) {
      // Exact decimals of the remainder, trailing zeros dropped.
      int digits = 0;
      // Counts the zeros of the scale, which is the number of decimals: 1'000'000 gives 6.
      for (uint64_t s = u.scale; s > 1; s /= 10) ++digits;
      // The zero padding keeps the decimals in place: 1,050,000 ns leaves 50000, padded to
      // "050000" and trimmed to "05", giving "1.05ms" and not "1.5ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + u.name;
  }
  return fmt::format("{}ns", ns);
}

namespace {

// Stores one list under the map's read lock. Returns false, having released
// the lock and dropped the list, when the channel was never set up.
bool store_and_acknowledge(const ChannelMap& channels, SetChannelCommands& message,
                           PipeWriter& ack_pipe) {
  // Decided once, so the start time is set whenever the trace line below uses it.
  const bool trace = log::level_possible(log::Level::Trace) &&
                     log::enabled(log::Level::Trace, log::kTargetRenderer);
  std::chrono::steady_clock::time_point start;
  if (trace) start = std::chrono::steady_clock::now();

  ChannelMap::ReadLock lock(channels);
  // The entry belongs to the map and may be used only while the lock is held.
  const ChannelEntry* entry = lock.find(message.channel);
  if (entry == nullptr) return false;
  entry->slot->store(std::move(message.commands));
  // A relaxed store orders nothing else, so a reader must get the list through the slot's own
  // synchronisation and not rely on this flag for it.
  entry->should_render->store(true, std::memory_order_relaxed);
  if (trace) {
    LOG_TRACE(log::kTargetRenderer, "Spent {} waiting for channels lock",
              format_duration(std::chrono::steady_clock::now() - start));
  }
  if (IoStatus s = write_ack(ack_pipe); !s) fatal(s.error().to_string());
  return true;
}

}  // namespace

void command_thread_main(std::shared_ptr<ChannelMap> channels, SharedFlag hold_flag,
                         PipeReader command_pipe, PipeWriter ack_pipe) {
  for (;;) {
    DecodeResult<RenderCommandStreamMessage> decoded =
        decode<RenderCommandStreamMessage>(command_pipe);
    if (!decoded) fatal(decoded.error().to_string());
    RenderCommandStreamMessage& message = decoded.value();
    if (std::holds_alternative<Resume>(message)) {
      hold_flag->store(false, std::memory_order_relaxed);
      if (IoStatus s = write_ack(ack_pipe); !s) fatal(s.error().to_string());
      continue;
    }
    // Whatever is not a Resume is taken to be a list; with a third kind of message std::get would
    // throw here.
    if (!store_and_acknowledge(*channels, std::get<SetChannelCommands>(message), ack_pipe)) break;
  }
  // The ending, in this order: the unacknowledged list is already gone.
  command_pipe.close();
  // Gives up this thread's share only; the map lives on while others hold it.
  channels.reset();
  ack_pipe.close();
  hold_flag.reset();
}

void start_command_thread(std::shared_ptr<ChannelMap> channels, SharedFlag hold_flag,
                          PipeReader command_pipe, PipeWriter ack_pipe) {
  // The thread owns all it uses, so nothing refers back to the caller's frame once it is detached.
  // The lambda is mutable so that the captures can be moved on.
  spawn_thread([channels = std::move(channels), hold = std::move(hold_flag),
                in = std::move(command_pipe), out = std::move(ack_pipe)]() mutable {
    command_thread_main(std::move(channels), std::move(hold), std::move(in), std::move(out));
  }).detach();
}

}  // namespace morvane::server
