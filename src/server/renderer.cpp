/*
 * Connects the control thread to the render and timecode threads and later takes them apart.
 * create makes the queues and splits them: senders stay in the Renderer, receivers go back to the
 * caller, who passes them to run. run moves each receiver into the thread that reads it and shares
 * the flags and the card with them. exit reverses this, and the card goes back only after both
 * threads have been joined.
 */
#include "server/renderer.hpp"

#include "card/card_startup.hpp"
#include "log/log.hpp"
#include "draw/render_thread.hpp"
#include "server/timecode_thread.hpp"

namespace morvane::server {

Renderer::Created Renderer::create(UserEventProxy event_proxy,
                                   std::optional<card::SharedCard> card) {
  auto [format_tx, format_rx] = bounded_channel<card::FormatDescriptorHandle>(kFormatDescriptorCapacity);
  auto [ltc_tx, ltc_rx] = bounded_channel<VideoFormat>(kLtcFormatCapacity);
  auto [setup_tx, setup_rx] = bounded_channel<ChannelSetup>(kChannelSetupCapacity);
  auto [bitmap_tx, bitmap_rx] = bounded_channel<BitmapSetup>(kBitmapSetupCapacity);
  SharedFlag hold_flag = make_flag();
  auto channels = std::make_shared<ChannelMap>();
  SharedFlag stop_flag = make_flag();

  // The constructor sets the proxy alone. threads and timecode_wake stay empty until run, and
  // current_format until the first successful SetFormat.
  Renderer r(std::move(event_proxy));
  r.format_descriptor_sender = std::move(format_tx);
  r.ltc_format_sender = std::move(ltc_tx);
  r.channel_setup_sender = std::move(setup_tx);
  r.bitmap_setup_sender = std::move(bitmap_tx);
  r.stop_flag = std::move(stop_flag);
  r.hold_flag = std::move(hold_flag);
  r.channels = std::move(channels);
  r.card_handle = std::move(card);
  return Created{std::move(r), RendererReceivers{std::move(format_rx), std::move(ltc_rx),
                                                 std::move(setup_rx), std::move(bitmap_rx)}};
}

// Destroying a std::thread that is still joinable ends the process, so after run a Renderer must
// go through exit before it is destroyed.
Renderer::~Renderer() = default;

void Renderer::run(RendererReceivers receivers, PipeWriter timecode_pipe,
                   uint32_t num_ltc_inputs) {
  LOG_INFO(log::kTargetRenderer, "Setting control thread priority to max");
  // Done before the threads are started, since new threads on Linux inherit the caller's
  // scheduling policy and priority by default.
  raise_to_max_priority();

  // Null without a card. The timecode thread gets a share of the handle alone, while the render
  // thread below gets a copy of the whole SharedCard.
  std::shared_ptr<card::CardHandle> card = card_handle ? card_handle->card : nullptr;
  // Must exist before the thread starts, because the lambda captures its own share of it.
  timecode_wake = std::make_shared<TimecodeWake>();
  std::thread timecode = spawn_thread(
      [rx = std::move(receivers.ltc_format_receiver), stop = stop_flag,
       wake = std::shared_ptr<const TimecodeWake>(timecode_wake), card, num_ltc_inputs,
       pipe = std::move(timecode_pipe)]() mutable {
        timecode_thread_main(std::move(rx), std::move(stop), std::move(wake), std::move(card),
                             num_ltc_inputs, std::move(pipe));
      });

  UserEventProxy render_proxy = event_proxy;
  std::thread render = spawn_thread(
      [format_rx = std::move(receivers.format_descriptor_receiver),
       setup_rx = std::move(receivers.channel_setup_receiver),
       bitmap_rx = std::move(receivers.bitmap_setup_receiver), proxy = std::move(render_proxy),
       stop = stop_flag, hold = hold_flag, card = card_handle]() mutable {
        draw::render_thread_main(std::move(format_rx), std::move(setup_rx), std::move(bitmap_rx),
                           std::move(proxy), std::move(stop), std::move(hold), std::move(card));
      });

  // Kept for exit, which joins only if this has been set.
  threads = RendererThreads{std::move(timecode), std::move(render)};
}

void Renderer::exit(Renderer renderer) {
  // The flag is set before the wake-up, so that a woken thread can find it set and does not go
  // back to waiting.
  renderer.stop_flag->store(true, std::memory_order_relaxed);
  // Null if run was never called.
  if (renderer.timecode_wake) renderer.timecode_wake->signal();
  if (renderer.threads) {
    renderer.threads->timecode.join();
    renderer.threads->render.join();
  }
  if (renderer.card_handle) {
    // Moved out and the field cleared, so that the renderer keeps no share of its own when the
    // card is handed back.
    card::SharedCard card = std::move(*renderer.card_handle);
    renderer.card_handle.reset();
    // Both threads have ended, so nobody else may hold the handle now.
    card::hand_back_card(std::move(card));
  }
  // The rest of the record (senders with anything still queued, the proxy,
  // the flags, the map) goes with `renderer`.
}

}  // namespace morvane::server
