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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/protocol/messages.hpp"
#include "morvane/protocol/types.hpp"
#include "shared/bitmap_setup.hpp"

// ---------------------------------------------------------------------------
// Lock annotations for clang's -Wthread-safety; empty under other compilers.
#if defined(__clang__)
#define MORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MORVANE_THREAD_ANNOTATION(x)
#endif
#define MORVANE_CAPABILITY(x) MORVANE_THREAD_ANNOTATION(capability(x))
#define MORVANE_SCOPED_CAPABILITY MORVANE_THREAD_ANNOTATION(scoped_lockable)
#define MORVANE_GUARDED_BY(x) MORVANE_THREAD_ANNOTATION(guarded_by(x))
#define MORVANE_REQUIRES(...) MORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE_SHARED(...) MORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MORVANE_RELEASE(...) MORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MORVANE_RELEASE_SHARED(...) MORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MORVANE_RELEASE_GENERIC(...) MORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define MORVANE_TRY_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MORVANE_NO_THREAD_SAFETY_ANALYSIS MORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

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

// A std::mutex that clang's thread-safety analysis can see.
class MORVANE_CAPABILITY("mutex") Mutex {
 public:
  void lock() MORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() MORVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() MORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class MORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) MORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() MORVANE_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A reader-writer lock that clang's thread-safety analysis can see.
class MORVANE_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() MORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() MORVANE_RELEASE() { mu_.unlock(); }
  void lock_shared() MORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() MORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// ---------------------------------------------------------------------------
// Flags: shared atomic booleans, read and written with relaxed loads and
// stores only. No data is published through them.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
SharedFlag make_flag();  // false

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
// A first-in-first-out channel between one sending and one receiving thread.
// send() waits while `capacity` messages are queued and fails, handing the
// message back, once the receiver is gone. try_recv() never waits. Dropping
// the receiver drops the messages still queued; dropping the sender lets the
// receiver report Disconnected once the queue is empty.
enum class RecvStatus { Message, Empty, Disconnected };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> message;  // set exactly when status is Message
};

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  Mutex mu;
  std::condition_variable_any changed;
  std::deque<T> queue MORVANE_GUARDED_BY(mu);
  bool sender_alive MORVANE_GUARDED_BY(mu) = true;
  bool receiver_alive MORVANE_GUARDED_BY(mu) = true;
  // queue.size() and sender_alive, written under mu and read without it, so
  // that polling an empty queue with a live sender takes no lock.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> sender_open{true};

  void wait() MORVANE_REQUIRES(mu) { changed.wait(mu); }
  void close_sender() {
    MutexLock lock(mu);
    sender_alive = false;
    sender_open.store(false, std::memory_order_release);
    changed.notify_all();
  }
  void close_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock
    MutexLock lock(mu);
    receiver_alive = false;
    dropped.swap(queue);
    queued.store(0, std::memory_order_release);
    changed.notify_all();
  }
};

// What both ends share: move-only ownership of the core, closing it once.
template <class T, bool kSender>
class ChannelEnd {
 public:
  ChannelEnd() = default;  // an end with no channel; for moved-from records
  explicit ChannelEnd(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ChannelEnd() { close(); }

 protected:
  std::shared_ptr<ChannelCore<T>> core_;

 private:
  void close() {
    if (!core_) return;
    if constexpr (kSender) {
      core_->close_sender();
    } else {
      core_->close_receiver();
    }
    core_.reset();
  }
};
}  // namespace detail

template <class T>
class BoundedSender : public detail::ChannelEnd<T, true> {
 public:
  using detail::ChannelEnd<T, true>::ChannelEnd;

  // Blocks, without deadline, while the queue is full. Returns nothing on
  // success; the message itself when the receiver has gone.
  [[nodiscard]] std::optional<T> send(T message) {
    if (!this->core_) return std::optional<T>(std::move(message));
    auto& c = *this->core_;
    MutexLock lock(c.mu);
    while (c.receiver_alive && c.queue.size() >= c.capacity) c.wait();
    if (!c.receiver_alive) return std::optional<T>(std::move(message));
    c.queue.push_back(std::move(message));
    c.queued.store(c.queue.size(), std::memory_order_release);
    c.changed.notify_all();
    return std::nullopt;
  }
};

template <class T>
class BoundedReceiver : public detail::ChannelEnd<T, false> {
 public:
  using detail::ChannelEnd<T, false>::ChannelEnd;

  // Never waits.
  Received<T> try_recv() {
    if (!this->core_) return {RecvStatus::Disconnected, std::nullopt};
    auto& c = *this->core_;
    // The render thread polls its queues on every loop, nearly always to
    // find them empty. A message sent just after this look is taken by the
    // next poll; a sender gone just now is reported by the next one.
    if (c.queued.load(std::memory_order_acquire) == 0 &&
        c.sender_open.load(std::memory_order_acquire)) {
      return {RecvStatus::Empty, std::nullopt};
    }
    MutexLock lock(c.mu);
    if (c.queue.empty()) {
      return {c.sender_alive ? RecvStatus::Empty : RecvStatus::Disconnected, std::nullopt};
    }
    return {RecvStatus::Message, pop(c)};
  }

  // Waits, without deadline, for a message; nothing once the sender is gone
  // and the queue is empty. Only the set-up signal waits this way.
  std::optional<T> recv() {
    if (!this->core_) return std::nullopt;
    auto& c = *this->core_;
    MutexLock lock(c.mu);
    while (c.queue.empty() && c.sender_alive) c.wait();
    if (c.queue.empty()) return std::nullopt;
    return pop(c);
  }

 private:
  static std::optional<T> pop(detail::ChannelCore<T>& c) MORVANE_REQUIRES(c.mu) {
    std::optional<T> m(std::move(c.queue.front()));
    c.queue.pop_front();
    c.queued.store(c.queue.size(), std::memory_order_release);
    c.changed.notify_all();
    return m;
  }
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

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
