// What the server's threads share: the two process-wide flags, the map of
// set-up channels with one command slot and one redraw flag per channel, the
// bounded queues from the control thread to the render and timecode threads,
// the messages on those queues and on the UI thread's user-event queue, and
// the set-up signal with which the UI thread ends a channel set-up.
//
// Lock order: the only nesting is ChannelMap's read lock followed by one
// CommandSlot's mutex, taken by the command thread. Nobody takes them the
// other way round.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/types.hpp"
#include "shared/bitmap_setup.hpp"
#include "sync/bounded_channel.hpp"
#include "sync/mutex.hpp"
#include "sync/shared_flag.hpp"

namespace morvane {

namespace card {
// Owned by the card wing (src/card); only named here.
class FormatDescriptorHandle;
}  // namespace card

namespace window {
// The window layer's sending end of the UI thread's user-event queue, generic
// over the event type: post(event) never waits, hands the event back when the
// loop is gone, and wakes the loop. Copyable (a copy is a new sending end).
template <class Event>
class UserEventProxy;
}  // namespace window

using CommandList = std::vector<RenderCommand>;

// One channel's newest command list. Created empty by the control thread at
// channel set-up; shared by ChannelMap, the ChannelSetup message and the
// render and UI threads' records of the channel.
class CommandSlot {
 public:
  // Command thread: puts `list` in place of whatever was there (a list nobody
  // has taken is dropped unseen, while the lock is held). The caller sets
  // should_render afterwards.
  void store(CommandList list);
  // Render thread: moves the list out, leaving none.
  std::optional<CommandList> take();
  // UI thread: copies the list, leaving it in place.
  std::optional<CommandList> copy() const;
  // The Debug form of the optional list, or "<locked>" while another thread
  // holds the slot. Never waits.
  std::string debug_form() const;

 private:
  mutable Mutex mu_;
  std::optional<CommandList> list_ MORVANE_GUARDED_BY(mu_);
  // Whether list_ holds a list; written under mu_, read without it.
  std::atomic<bool> has_list_{false};
};

// The UI thread's redraw rule: nothing unless `should_render` is set; the flag
// is cleared (load, then store: not an exchange) before the slot is locked,
// so one list reaches at most one preview window.
std::optional<CommandList> copy_for_redraw(std::atomic<bool>& should_render,
                                           const CommandSlot& slot);

// ChannelMap's value for one channel.
struct ChannelEntry {
  std::shared_ptr<CommandSlot> slot;
  SharedFlag should_render;
};

// Channel number -> (slot, should_render), behind a reader-writer lock.
// Entries are never removed. Shared by the Renderer (control thread) and the
// command thread.
class ChannelMap {
 public:
  // Control thread: write lock; replaces an existing entry for `num`.
  void insert(uint32_t num, ChannelEntry entry);
  // Control thread: read lock, the number of entries.
  std::size_t size() const;

  // Command thread: holds the read lock for its lifetime, so the look-up, the
  // store into the slot and the acknowledgement write all happen under it.
  class MORVANE_SCOPED_CAPABILITY ReadLock {
   public:
    explicit ReadLock(const ChannelMap& map) MORVANE_ACQUIRE_SHARED(map.mu_);
    ~ReadLock() MORVANE_RELEASE_GENERIC();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    // Null when `num` was never set up. Valid while this lock lives.
    const ChannelEntry* find(uint32_t num) const;

   private:
    const ChannelMap& map_;
  };

 private:
  mutable SharedMutex mu_;
  std::unordered_map<uint32_t, ChannelEntry> entries_ MORVANE_GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------
// The set-up signal: one per SetupChannel, carrying no value. The UI thread
// sends once it has recorded the channel; the control thread waits on the
// receiver. Dropping the sender unsent closes it (recv() then gives nothing).
struct SetupDone {};
using SetupDoneSender = BoundedSender<SetupDone>;
using SetupDoneReceiver = BoundedReceiver<SetupDone>;
std::pair<SetupDoneSender, SetupDoneReceiver> make_setup_signal();  // unbounded

// One set-up channel, from the control thread to the render thread and on to
// the UI thread, which signals `setup_done` and drops it. Move-only.
struct ChannelSetup {
  uint32_t num = 0;
  std::shared_ptr<CommandSlot> command_recv;  // the channel's new slot, empty when made
  uint64_t fb_w = 0;                          // raster width, pixels
  uint64_t fb_h = 0;                          // raster height, lines
  bool internal_only = false;                 // no frame store on the card for `num`
  SetupDoneSender setup_done;
  SharedFlag should_render;                   // false when made
};

// "ChannelSetup { num: 0, command_recv: <slot>, fb_w: 1920, ... }"; the slot
// is shown by its list's Debug form, or "<locked>", setup_done as "SetupDoneSender { .. }".
std::string debug_form(const ChannelSetup& setup);
// "BitmapSetup { num: 7, width: 64, height: 32, .. }"; the pixels are never shown.
std::string debug_form(const BitmapSetup& setup);

// The UI thread is asked to open a preview window of channel `num`.
struct WindowSetup {
  uint32_t num = 0;
};

// What the UI thread's event loop carries; variant order matters only to
// the text form.
using EventLoopUserEvent = std::variant<WindowSetup, ChannelSetup, BitmapSetup>;

// "WindowSetup(WindowSetup { num: 3 })", "ChannelSetup(ChannelSetup { .. })",
// "BitmapSetup(BitmapSetup { .. })"; used in the message of a failed post.
std::string text_form(const EventLoopUserEvent& event);

using UserEventProxy = window::UserEventProxy<EventLoopUserEvent>;

// ---------------------------------------------------------------------------
// The four bounded queues. The senders live in the Renderer (control thread);
// Renderer::run moves the receivers into the render and timecode threads.
inline constexpr std::size_t kFormatDescriptorCapacity = 1;
inline constexpr std::size_t kLtcFormatCapacity = 1;
inline constexpr std::size_t kChannelSetupCapacity = 1;
inline constexpr std::size_t kBitmapSetupCapacity = 5;

using FormatDescriptorSender = BoundedSender<card::FormatDescriptorHandle>;
using FormatDescriptorReceiver = BoundedReceiver<card::FormatDescriptorHandle>;
using LtcFormatSender = BoundedSender<VideoFormat>;
using LtcFormatReceiver = BoundedReceiver<VideoFormat>;
using ChannelSetupSender = BoundedSender<ChannelSetup>;
using ChannelSetupReceiver = BoundedReceiver<ChannelSetup>;
using BitmapSetupSender = BoundedSender<BitmapSetup>;
using BitmapSetupReceiver = BoundedReceiver<BitmapSetup>;

}  // namespace morvane
