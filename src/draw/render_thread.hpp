// The render thread: renders each card channel's newest command list, writes
// it to the card by DMA and switches the channel's output to it; applies the
// control thread's channel, bitmap and format set-ups and forwards the first
// two to the UI thread.
#pragma once

#include <chrono>
#include <optional>

#include "card/card_handle.hpp"
#include "shared/shared_state.hpp"

namespace morvane::draw {

// Body of the render thread; started once by Renderer::run, which moves the
// inputs in. The thread owns them and drops them when it ends:
// - the three receiving ends (from then on the control thread's sends fail);
// - its own UserEventProxy, on which it posts each ChannelSetup and
//   BitmapSetup event after its own part of the set-up and after the format
//   descriptor it takes in the same iteration, if any (a set-up's Ok then
//   finds the card playing every format sent before it);
// - the shared flags: it ends at the first iteration that sees `stop_flag`;
//   while `hold_flag` is set and it has card channels it idles in 1 ms sleeps;
// - the card, or none without one; the thread calls it without a lock.
//
// At start it builds its own RenderState and TextRenderer, then raises itself
// to SCHED_FIFO at the maximum priority (the process aborts, naming the OS
// error code, when that fails). It ends early, silently, on the first failed
// card operation: an unforwarded ChannelSetup then drops its setup_done
// sender, so the control thread answers that set-up ConfigurationError. Buffers it locked for DMA are
// not unlocked here: Renderer::exit unlocks them all after joining.
void render_thread_main(FormatDescriptorReceiver format_descriptor_receiver,
                        ChannelSetupReceiver channel_setup_receiver,
                        BitmapSetupReceiver bitmap_setup_receiver, UserEventProxy event_proxy,
                        SharedFlag stop_flag, SharedFlag hold_flag, std::optional<card::SharedCard> card);

// Sleeps until `duration` has passed on CLOCK_MONOTONIC; a signal that
// interrupts the sleep does not shorten it. Non-positive durations return at
// once. Used by the render and timecode threads for their pacing.
void sleep_resuming(std::chrono::nanoseconds duration);

}  // namespace morvane::draw
