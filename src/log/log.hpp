// The process-wide logger. Records are one line each on standard error; the
// filter is read once at start-up from MORVANE_LOG. A record below the global
// maximum level costs one relaxed load and a comparison (see MORVANE_LOG_AT).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace morvane::log {

// Ordered so that a larger value is more verbose; Off admits nothing.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTargetServer = "morvane_aja_server";
inline constexpr std::string_view kTargetRenderer = "morvane_aja_server::renderer";
inline constexpr std::string_view kTargetText = "morvane_aja_server::text";

// The most verbose level any directive admits; Error until init() says more.
extern std::atomic<Level> g_max_level;

inline bool level_possible(Level level) {
  return level <= g_max_level.load(std::memory_order_relaxed);
}

// Reads MORVANE_LOG, decides colour (standard error a terminal, TERM set and
// not "dumb", NO_COLOR unset) and installs the filter. Main thread, once,
// before any other thread exists.
void init_from_environment();

// Same as init_from_environment with explicit inputs; for tests. Also resets
// the target width to 0. Filter syntax: comma-separated directives, each
// "level" (every target), "target" (every level of that target) or
// "target=level"; levels off, error, warn, info, debug, trace in any case. A
// target covers itself and the modules below it ("a::b" covers "a::b::c", not
// "a::bc"); the longest covering name wins; targets nothing covers, and a filter
// that is null, not UTF-8 or without a usable directive, leave error only.
void init(const char* filter_text, bool stderr_is_terminal, const char* term, const char* no_color);

// True when the filter admits a record of this level and target.
bool enabled(Level level, std::string_view target);

// Writes the bytes to standard error as one write where the system allows,
// retrying interrupted and partial writes; errors are dropped.
void write_to_stderr(std::string_view bytes);

// Formats and writes one line under the standard-error lock. Callers check
// enabled() first (the macro does).
void write(Level level, std::string_view target, std::string_view message);

}  // namespace morvane::log

// Logs fmt-style; the arguments are not evaluated when the record is filtered out.
#define MORVANE_LOG_AT(level, target, ...)                                 \
  do {                                                                     \
    if (::morvane::log::level_possible(level) &&                           \
        ::morvane::log::enabled(level, target)) {                          \
      ::morvane::log::write(level, target, ::fmt::format(__VA_ARGS__));    \
    }                                                                      \
  } while (0)

#define LOG_ERROR(target, ...) MORVANE_LOG_AT(::morvane::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) MORVANE_LOG_AT(::morvane::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) MORVANE_LOG_AT(::morvane::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) MORVANE_LOG_AT(::morvane::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) MORVANE_LOG_AT(::morvane::log::Level::Trace, target, __VA_ARGS__)
