// The control thread: reads one ControlCommand at a time from standard input,
// carries it out, and writes exactly one reply on reply_pipe before reading
// the next one.
#pragma once

#include <cstdint>

#include "morvane/protocol/io.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/pipe.hpp"
#include "morvane/protocol/result.hpp"
#include "morvane/protocol/types.hpp"
#include "server/renderer.hpp"

namespace morvane::server {

// Body of the control thread; owns `renderer` from here on. Never returns:
// Exit runs Renderer::exit, replies Ok and ends the process with status 0;
// end of input, a decoding error or a failed reply write ends it with a
// message (fatal).
[[noreturn]] void control_thread_main(Renderer renderer, PipeWriter reply_pipe);

// Starts control_thread_main on a thread of its own, moving `renderer` into
// it, and lets it go. Ends the process when the thread cannot start.
void start_control_thread(Renderer renderer, PipeWriter reply_pipe);

// Carries out one command and writes its one reply on `reply`. Exit does
// not return. Control thread.
void handle_control_command(Renderer& renderer, ControlCommand command, PipeWriter& reply);

// Whether `length` bytes are exactly width * height * 4; a product that does
// not fit in 64 bits never matches.
bool bitmap_length_matches(uint64_t width, uint64_t height, uint64_t length);

}  // namespace morvane::server
