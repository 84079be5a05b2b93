// The command thread: the only reader of command_pipe. Puts each channel's
// newest command list into its CommandSlot, sets should_render, clears
// hold_flag on Resume, and acknowledges every handled message on ack_pipe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "morvane/protocol/pipe.hpp"
#include "shared/shared_state.hpp"

namespace morvane::server {

// Body of the command thread; started once at start-up and never joined.
// Holds ChannelMap's read lock from the look-up of a message's channel until
// its acknowledgement is written, so a client that stops reading
// acknowledgements stalls channel set-up once ack_pipe is full.
//
// Returns when a list arrives for a channel that was never set up: the list
// is dropped unacknowledged, then command_pipe is closed, the map released,
// ack_pipe closed and hold_flag released, in that order.
// End of input, a decoding error or a failed acknowledgement write ends the
// process (fatal) with the error's text.
void command_thread_main(std::shared_ptr<ChannelMap> channels, SharedFlag hold_flag,
                         PipeReader command_pipe, PipeWriter ack_pipe);

// Starts command_thread_main on a thread of its own and lets it go (it is
// never joined). Ends the process when the thread cannot start.
void start_command_thread(std::shared_ptr<ChannelMap> channels, SharedFlag hold_flag,
                          PipeReader command_pipe, PipeWriter ack_pipe);

// A duration in the largest of s, ms, µs and ns in which it is at least 1,
// with the decimals it needs and no trailing zeros: "12.5µs", "3ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace morvane::server
