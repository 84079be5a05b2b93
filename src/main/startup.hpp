// What process start-up hands on to the rest of start-up: the parsed command
// line and the four pipe ends. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvane/protocol/pipe.hpp"
#include "morvane/protocol/result.hpp"

namespace morvane {

// The command line, by position: four pipe descriptors, then the optional card
// index; further arguments are validated and dropped.
struct Arguments {
  uint32_t timecode_pipe = 0;
  uint32_t reply_pipe = 0;
  uint32_t command_pipe = 0;
  uint32_t ack_pipe = 0;
  std::optional<uint32_t> card_index;
};

// The four descriptors, each owned by its pipe end. Members are destroyed in
// reverse order, so dropping the whole record closes ack_pipe, command_pipe,
// reply_pipe and timecode_pipe in that order. Move the ends out to hand them to
// the threads that own them.
struct StartupPipes {
  PipeWriter timecode_pipe;
  PipeWriter reply_pipe;
  PipeReader command_pipe;
  PipeWriter ack_pipe;
};

// An unsigned 32-bit decimal: an optional '+', then one or more ASCII digits,
// at most 4294967295, leading zeros allowed. On failure the kind of error:
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<uint32_t, std::string> parse_u32(std::string_view text);

// All arguments after the program path. Every one must be a valid number; fewer
// than four is an error too. On failure the text that follows
// "invalid arguments: " in the message with which the process stops.
Result<Arguments, std::string> parse_arguments(std::span<const char* const> args);

// Wraps the descriptors without checking them (the client owns their validity).
StartupPipes take_pipes(const Arguments& arguments);

// The allocator's settings (below), then descriptors 0 to 2 that are not
// open are opened on /dev/null, and SIGPIPE is ignored so that writes to a
// gone reader fail with EPIPE.
void prepare_process();

// The process allocator's thresholds, before any thread or large allocation:
// every block of at least kMmapThreshold bytes is mapped on its own and goes
// back to the system when freed (host buffers, textures and bitmaps that
// set-ups and format changes replace), while freed memory at the top of a heap
// is kept up to kTrimThreshold, so that the frame-by-frame allocations of
// smaller blocks do not give pages back and fault them in again every frame.
inline constexpr int kMmapThreshold = 1 << 20;   // bytes
inline constexpr int kTrimThreshold = 32 << 20;  // bytes
void tune_allocator();

// SIGINT, SIGTERM and SIGHUP are caught by a handler that writes one
// byte to a self-pipe; a detached thread reads the bytes and does nothing with
// them. Ends the process with "Error setting Ctrl-C handler: <cause>" when a
// handler cannot be installed (earlier handlers restored, pipe closed first),
// and with "Critical system error while waiting for Ctrl-C: <cause>" when the
// thread's wait fails.
void start_signal_thread();

}  // namespace morvane
