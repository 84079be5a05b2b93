// The timecode thread: one TimecodeReport per video frame on the timecode
// pipe, with the card's analog LTC inputs and its genlock reference; without
// a card, empty reports with the free-run reference on a timer.
#pragma once

#include <cstdint>
#include <memory>

#include "morvane/protocol/pipe.hpp"
#include "card/card_handle.hpp"
#include "shared/shared_state.hpp"

namespace morvane::server {

// Wakes the timecode thread out of its waits (for room in the timecode pipe,
// and for the next report without a card) once stop_flag is set, so that
// Exit never waits on a client that does not read its reports. Made by
// Renderer::run and shared with the thread; signalled only by Renderer::exit.
class TimecodeWake {
 public:
  TimecodeWake();  // ends the process when the event cannot be made
  ~TimecodeWake();
  TimecodeWake(const TimecodeWake&) = delete;
  TimecodeWake& operator=(const TimecodeWake&) = delete;

  // Any thread, after setting stop_flag; stays signalled.
  void signal();
  // Readable once signalled; for the thread's poll.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Body of the timecode thread; started once by Renderer::run, which moves the
// inputs in:
// - `ltc_format_receiver`: the VideoFormat of every successful SetFormat,
//   polled once per pass, and every 10 ms while a report waits for room in
//   the pipe; without a card it sets the report period to a tenth of that
//   format's frame (100 ms until the first one);
// - `stop_flag`: seen at the top of a pass, the thread drops its inputs,
//   closes `timecode_pipe` and ends; `wake` ends a wait for the pipe or for
//   the next pass as soon as it is signalled;
// - `card`: null without a card; with one, each pass waits for field 0 of
//   output channel 0 and reads `num_ltc_inputs` LTC inputs;
// - `timecode_pipe`: owned and written by this thread alone.
// A report goes out whole or not at all: one that cannot be begun without
// waiting for the client to read is given up when `wake` is signalled, one
// that was begun is finished (with fewer than 313 LTC inputs a report fits
// the pipe's atomic write size and is begun only when it goes out at once).
// A failed report write ends the process.
void timecode_thread_main(LtcFormatReceiver ltc_format_receiver, SharedFlag stop_flag,
                          std::shared_ptr<const TimecodeWake> wake,
                          std::shared_ptr<card::CardHandle> card, uint32_t num_ltc_inputs,
                          PipeWriter timecode_pipe);

}  // namespace morvane::server
