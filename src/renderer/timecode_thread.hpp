// The timecode thread: one TimecodeReport per video frame on the timecode
// pipe, with the card's analog LTC inputs and its genlock reference; without
// a card, empty reports with the free-run reference on a timer.
#pragma once

#include <cstdint>
#include <memory>

#include "morvane/protocol/pipe.hpp"
#include "renderer/shared_state.hpp"

namespace morvane {

// Body of the timecode thread; started once by Renderer::run, which moves the
// inputs in:
// - `ltc_format_receiver`: the VideoFormat of every successful SetFormat,
//   polled once per pass; without a card it sets the report period to a tenth
//   of that format's frame (100 ms until the first one);
// - `stop_flag`: seen at the top of a pass, the thread drops its inputs,
//   closes `timecode_pipe` and ends;
// - `card`: null without a card; with one, each pass waits for field 0 of
//   output channel 0 and reads `num_ltc_inputs` LTC inputs;
// - `timecode_pipe`: owned and written by this thread alone.
// A failed report write ends the process.
void timecode_thread_main(LtcFormatReceiver ltc_format_receiver, SharedFlag stop_flag,
                          std::shared_ptr<CardHandle> card, uint32_t num_ltc_inputs,
                          PipeWriter timecode_pipe);

}  // namespace morvane
