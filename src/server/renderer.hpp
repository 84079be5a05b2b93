// The Renderer: the control thread's record of everything it shares with the
// other threads, and the start and stop of the render and timecode threads.
//
// Built on the main thread at start-up, started there with run(), then moved
// into the control thread, which owns it alone until exit() consumes it.
#pragma once

#include <cstdint>
#include <system_error>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/pipe.hpp"
#include "shared/shared_state.hpp"
#include "sync/thread_priority.hpp"
#include "card/card_handle.hpp"
#include "card/format_descriptor_handle.hpp"
#include "window/event_loop.hpp"

namespace morvane::server {

class TimecodeWake;

// The receiving ends, handed to Renderer::run.
struct RendererReceivers {
  FormatDescriptorReceiver format_descriptor_receiver;
  LtcFormatReceiver ltc_format_receiver;
  ChannelSetupReceiver channel_setup_receiver;
  BitmapSetupReceiver bitmap_setup_receiver;
};

struct RendererThreads {
  std::thread timecode;
  std::thread render;
};

class Renderer {
 public:
  struct Created;

  // Makes the four queues, hold_flag, the empty ChannelMap, stop_flag,
  // event_proxy and the empty bitmap_ids, in that order. `card` is
  // present exactly when card start-up ran and succeeded. Main thread.
  static Created create(UserEventProxy event_proxy, std::optional<card::SharedCard> card);

  Renderer(Renderer&&) noexcept = default;
  Renderer& operator=(Renderer&&) = delete;
  ~Renderer();

  // Main thread, once: raises the calling thread to SCHED_FIFO at the
  // maximum priority ("Setting control thread priority to max"), starts the
  // timecode thread, then the render thread, and keeps their handles. Ends
  // the process when the priority cannot be set or a thread cannot start.
  void run(RendererReceivers receivers, PipeWriter timecode_pipe, uint32_t num_ltc_inputs);

  // Control thread, for the exit command: sets stop_flag, wakes the timecode
  // thread out of any wait for its pipe, joins the timecode then the render
  // thread, and hands the card back (unsubscribe channel 0,
  // unlock all DMA buffers, release the claim with one retry, delete).
  // Ends the process when the card handle is still shared or the claim
  // cannot be released ("Failed to release lock on card").
  static void exit(Renderer renderer);

  // Fields, in their order of construction (declaration order differs only
  // where a field must be made before another).
  FormatDescriptorSender format_descriptor_sender;
  LtcFormatSender ltc_format_sender;
  ChannelSetupSender channel_setup_sender;
  BitmapSetupSender bitmap_setup_sender;
  UserEventProxy event_proxy;
  SharedFlag stop_flag;
  SharedFlag hold_flag;
  std::shared_ptr<ChannelMap> channels;
  std::unordered_set<uint32_t> bitmap_ids;  // control thread only
  std::optional<card::SharedCard> card_handle;
  std::optional<RendererThreads> threads;
  std::optional<VideoFormat> current_format;  // control thread only
  // Made by run(), shared with the timecode thread; exit() signals it so the
  // join never waits on the client reading timecode reports.
  std::shared_ptr<TimecodeWake> timecode_wake;

 private:
  Renderer(UserEventProxy proxy) : event_proxy(std::move(proxy)) {}
};

struct Renderer::Created {
  Renderer renderer;
  RendererReceivers receivers;
};

}  // namespace morvane::server
