#include "draw/render_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "card/card_handle.hpp"
#include "card/format_descriptor_handle.hpp"
#include "card/frame_store.hpp"
#include "gpu/render_state.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "morvane/wrapper/ntv2_adapter.h"
#include "draw/frame_pass.hpp"
#include "draw/render_pass.hpp"
#include "sync/thread_priority.hpp"
#include "text/text_renderer.hpp"
#include "window/event_loop.hpp"

namespace morvane::draw {

namespace {

using std::chrono::milliseconds;
constexpr auto kIdleSleep = milliseconds(10);
constexpr auto kHoldSleep = milliseconds(1);

// The thread's own state. Members are declared so that destruction runs the
// teardown in its order: bitmap textures, then channel records, then the text
// renderer, then the GPU state.
class RenderThread {
 public:
  RenderThread(UserEventProxy& proxy, CNTV2Card* card)
      : proxy_(proxy),
        card_(card),
        state_(RenderState::create()),
        text_(TextRenderer::create(*state_.device)) {}

  // Each returns false on a failed card operation, which ends the thread.
  // Set-ups and bitmaps are handed on to the UI thread afterwards, by
  // forward().
  bool handle(const ChannelSetup& setup);
  bool handle(const BitmapSetup& setup);
  bool handle(card::FormatDescriptorHandle descriptor);
  template <class Setup>
  void forward(Setup setup) {
    post(EventLoopUserEvent(std::in_place_type<Setup>, std::move(setup)));
  }

  bool has_channels() const { return !channels_.empty(); }
  bool run_frame_pass() { return frame_pass(channels_, state_, text_, bitmap_textures_, card_); }

 private:
  void post(EventLoopUserEvent event);

  UserEventProxy& proxy_;
  CNTV2Card* card_;  // null without a card
  RenderState state_;
  TextRenderer text_;
  RenderChannels channels_;
  BitmapTextures bitmap_textures_;
};

void RenderThread::post(EventLoopUserEvent event) {
  if (std::optional<EventLoopUserEvent> back = proxy_.post(std::move(event))) {
    fatal(fmt::format("Unable to send event to the event loop: {}", text_form(*back)));
  }
}

bool RenderThread::handle(const ChannelSetup& setup) {
  LOG_DEBUG(log::kTargetRenderer, "Got channel control command: {}", debug_form(setup));
  if (!setup.internal_only) {
    RenderChannel channel;
    make_channel_frame(*state_.device, channel, setup.fb_w, setup.fb_h);
    if (card_ != nullptr &&
        !CNTV2Card_DMABufferLock(card_, channel.host_words(), channel.host_bytes(), true, false)) {
      return false;
    }
    channel.command_recv = setup.command_recv;
    channel.toggle = 0;

    auto it = channels_.find(setup.num);
    if (it == channels_.end()) {
      channels_.emplace(setup.num, std::move(channel));
    } else {
      RenderChannel& old = it->second;
      // The card must let go of the old buffer before it is freed. A failure
      // here is a card failure like any other; the set-up is then not
      // forwarded.
      if (card_ != nullptr &&
          !CNTV2Card_DMABufferUnlock(card_, old.host_words(), old.host_bytes())) {
        return false;
      }
      old = std::move(channel);
    }
  }
  return true;
}

bool RenderThread::handle(const BitmapSetup& setup) {
  LOG_DEBUG(log::kTargetRenderer, "Got bitmap control command: {}", debug_form(setup));
  bitmap_textures_[setup.num] = setup_texture(*state_.device, setup);
  return true;
}

bool RenderThread::handle(card::FormatDescriptorHandle descriptor) {
  LOG_DEBUG(log::kTargetRenderer, "Got format control command");
  const uint64_t total = descriptor.total_bytes();
  for (auto& [num, channel] : channels_) {
    if (card_ != nullptr) {
      if (!CNTV2Card_DMABufferUnlock(card_, channel.host_words(), channel.host_bytes())) {
        return false;
      }
      if (!card::set_frame_store_format(card_, num, descriptor)) return false;
    }
    const uint64_t fb_w = descriptor.raster_width();
    const uint64_t fb_h = descriptor.full_raster_height();
    // A frame is fb_w * fb_h * 4 bytes of the buffer; a descriptor whose
    // byte count disagrees would have the card read past its end.
    if (total != fb_w * fb_h * 4) {
      fatal(fmt::format("Format descriptor of {} bytes does not hold a {} x {} raster", total,
                        fb_w, fb_h));
    }
    make_channel_frame(*state_.device, channel, fb_w, fb_h);
    if (card_ != nullptr &&
        !CNTV2Card_DMABufferLock(card_, channel.host_words(), total, true, false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void sleep_resuming(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const long long ns = duration.count() + until.tv_nsec;
  until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // An absolute deadline makes resuming after a signal exact.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void render_thread_main(FormatDescriptorReceiver format_descriptor_receiver,
                        ChannelSetupReceiver channel_setup_receiver,
                        BitmapSetupReceiver bitmap_setup_receiver, UserEventProxy event_proxy,
                        SharedFlag stop_flag, SharedFlag hold_flag, std::optional<card::SharedCard> card) {
  CNTV2Card* card_ptr = card ? card->card->card() : nullptr;
  {
    RenderThread thread(event_proxy, card_ptr);
    raise_to_max_priority();

    for (;;) {
      if (stop_flag->load(std::memory_order_relaxed)) break;
      // What is taken is forwarded, set-up before bitmap, only after this
      // iteration's format descriptor: every format the control thread sent
      // before a set-up has then been taken and applied to the card, so the
      // client reads the set-up's Ok once the frame store plays its format.
      // A set-up left unforwarded (a card failure ends the thread) closes
      // its setup_done sender.
      auto setup = channel_setup_receiver.try_recv();
      if (setup.message && !thread.handle(*setup.message)) break;
      auto bitmap = bitmap_setup_receiver.try_recv();
      if (bitmap.message && !thread.handle(*bitmap.message)) break;
      if (auto r = format_descriptor_receiver.try_recv(); r.message) {
        if (!thread.handle(std::move(*r.message))) break;
      }
      if (setup.message) thread.forward(std::move(*setup.message));
      if (bitmap.message) thread.forward(std::move(*bitmap.message));
      if (!thread.has_channels()) {
        sleep_resuming(kIdleSleep);
      } else if (hold_flag->load(std::memory_order_relaxed)) {
        sleep_resuming(kHoldSleep);
      } else if (!thread.run_frame_pass()) {
        break;
      }
    }
    // Leaving this block is the teardown of the thread's own state.
  }
  // The inputs go in their order: receivers first (the control thread's sends
  // fail from here on), then the card reference, the proxy and the flags.
  format_descriptor_receiver = FormatDescriptorReceiver();
  channel_setup_receiver = ChannelSetupReceiver();
  bitmap_setup_receiver = BitmapSetupReceiver();
  card.reset();
}

}  // namespace morvane::draw
