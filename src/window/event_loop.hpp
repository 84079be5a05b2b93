// The window event loop: made once on the main thread, run there with one
// handler until the handler asks for exit with a code. Generic over the user
// event type T, which other threads post through a UserEventProxy<T>. No SDL
// type is visible here.
//
// One cycle of the loop:
//   1. sleep until an event or a post wakes the loop, unless a redraw was
//      requested since the last cycle began (with no window open only a post
//      wakes it: the window system's other events wait for the next cycle);
//   2. every pending window-system event, one at a time: close requests
//      (CloseRequested), the user events queued so far (UserEvent, in posting
//      order; those left when the handler asks for exit stay queued for a
//      later run), everything else (OtherEvent); then once more any user
//      events still queued;
//   3. EventsCleared;
//   4. one RedrawRequested per window with a redraw request made before or
//      during step 3, in request order; requests made in step 4 go to the next
//      cycle. Any request means the next cycle does not sleep.
// The handler sets the ControlFlow at each event; once it is exit, the loop
// stops after that handler call and run() returns the code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "window/window.hpp"

namespace morvane::window {

class ControlFlow {
 public:
  // Sleep until the next event or wake-up. No effect once exit is set.
  void set_wait() {}
  // Stop the loop; run() returns `code`. The first exit set holds.
  void set_exit(int code) {
    if (!exit_) {
      exit_ = true;
      code_ = code;
    }
  }
  bool is_exit() const { return exit_; }
  int exit_code() const { return code_; }

 private:
  bool exit_ = false;
  int code_ = 0;
};

struct CloseRequested {
  WindowId window_id = 0;
};
struct RedrawRequested {
  WindowId window_id = 0;
};
struct EventsCleared {};
// Anything else (resizes, moves, focus, keyboard, mouse, quit requests, the
// start of a cycle): delivered so the handler sees every event, meant to be
// ignored.
struct OtherEvent {};
template <class T>
struct UserEvent {
  T event;
};

template <class T>
using Event = std::variant<CloseRequested, UserEvent<T>, EventsCleared, RedrawRequested, OtherEvent>;

// Makes windows; handed to the handler with each event.
class WindowTarget {
 public:
  // A new open window, or nullptr with `error` set.
  std::unique_ptr<Window> create_window(const WindowAttributes& attributes, WindowError* error) const;

  explicit WindowTarget(std::shared_ptr<detail::LoopShared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<detail::LoopShared> shared_;
};

namespace detail {

// The part of the user-event queue that does not depend on T: the lock, the
// open flag and the wake-up of the loop.
class UserQueueBase {
 public:
  explicit UserQueueBase(uint32_t wake_event_type) : wake_event_type_(wake_event_type) {}

  std::mutex mutex;
  bool open = true;  // guarded by mutex; cleared when the loop goes

  // Wakes the loop unless a wake-up is already on its way. Call with `mutex`
  // held and `open` true (so the window system is still there).
  void wake_locked();
  // The loop calls this before it takes the queued events, so a post after
  // the take wakes it again.
  void clear_wake() { wake_pending_.store(false, std::memory_order_seq_cst); }
  // Sleeps until a post since the last return, without looking at the window
  // system: for a loop with no window open, whose window-system wait would
  // poll instead of sleeping. Loop thread only; `mutex` not held.
  void wait_for_post();

 private:
  const uint32_t wake_event_type_;
  std::atomic<bool> wake_pending_{false};
  // Rung by every wake_locked(), after its window-system event is queued.
  std::condition_variable doorbell_;
  bool rung_ = false;  // guarded by mutex
};

template <class T>
class UserQueue : public UserQueueBase {
 public:
  using UserQueueBase::UserQueueBase;
  std::deque<T> events;  // guarded by mutex
};

// What the typed loop gives the untyped core.
class CoreSink {
 public:
  enum class Kind { CloseRequested, UserEventsPending, EventsCleared, RedrawRequested, Other };
  virtual void on_event(Kind kind, WindowId id, ControlFlow& flow) = 0;

 protected:
  ~CoreSink() = default;
};

class LoopCore {
 public:
  // Main thread only; ends the process if the window system cannot start, if
  // another loop exists or when called on another thread.
  LoopCore();
  ~LoopCore();
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  uint32_t wake_event_type() const { return wake_event_type_; }
  const std::shared_ptr<LoopShared>& shared() const { return shared_; }
  int run(CoreSink& sink, UserQueueBase& queue);

 private:
  std::shared_ptr<LoopShared> shared_;
  uint32_t wake_event_type_ = 0;
};

}  // namespace detail

// A sending end of the user-event queue, usable from any thread. Copies are
// further sending ends of the same queue.
template <class T>
class UserEventProxy {
 public:
  explicit UserEventProxy(std::shared_ptr<detail::UserQueue<T>> queue) : queue_(std::move(queue)) {}

  // Queues the event and wakes the loop; never waits for the loop. Returns
  // nullopt when queued, or the event itself when the loop is gone.
  std::optional<T> post(T event) const {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->open) return std::optional<T>(std::move(event));
    queue_->events.push_back(std::move(event));
    queue_->wake_locked();
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::UserQueue<T>> queue_;
};

template <class T>
class EventLoop {
 public:
  // Creates the loop and its user-event queue. Main thread only, one loop at a
  // time; ends the process otherwise or when the window system cannot start.
  // SDL_VIDEODRIVER, when set, chooses the driver; otherwise X11 with DISPLAY
  // set, Wayland with only WAYLAND_DISPLAY, and with neither the offscreen
  // driver, whose windows are never shown. A display so chosen that does not
  // answer (after about a second of tries) gives the offscreen driver too,
  // with one warning that names it.
  EventLoop() : queue_(std::make_shared<detail::UserQueue<T>>(core_.wake_event_type())) {}

  // Closes the queue first, so posts from then on hand their event back.
  ~EventLoop() {
    std::lock_guard lock(queue_->mutex);
    queue_->open = false;
    queue_->events.clear();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  UserEventProxy<T> create_proxy() const { return UserEventProxy<T>(queue_); }

  // Runs cycles (see the top of this file) until the handler sets exit, and
  // returns the exit code. `handler(Event<T>&, const WindowTarget&,
  // ControlFlow&)` runs on this thread, once per event, never re-entered.
  // Main thread only.
  template <class Handler>
  int run(Handler&& handler) {
    Sink<Handler> sink{*queue_, WindowTarget(core_.shared()), handler};
    return core_.run(sink, *queue_);
  }

 private:
  template <class Handler>
  struct Sink final : detail::CoreSink {
    Sink(detail::UserQueue<T>& q, WindowTarget t, Handler& h) : queue(q), target(std::move(t)), handler(h) {}
    detail::UserQueue<T>& queue;
    WindowTarget target;
    Handler& handler;

    void deliver(Event<T>&& event, ControlFlow& flow) {
      handler(event, std::as_const(target), flow);
    }

    void on_event(Kind kind, WindowId id, ControlFlow& flow) override {
      switch (kind) {
        case Kind::CloseRequested:
          return deliver(Event<T>(CloseRequested{id}), flow);
        case Kind::EventsCleared:
          return deliver(Event<T>(EventsCleared{}), flow);
        case Kind::RedrawRequested:
          return deliver(Event<T>(RedrawRequested{id}), flow);
        case Kind::Other:
          return deliver(Event<T>(OtherEvent{}), flow);
        case Kind::UserEventsPending:
          break;
      }
      queue.clear_wake();
      std::deque<T> taken;
      {
        std::lock_guard lock(queue.mutex);
        taken.swap(queue.events);
      }
      while (!taken.empty()) {
        T event = std::move(taken.front());
        taken.pop_front();
        deliver(Event<T>(std::in_place_index<1>, UserEvent<T>{std::move(event)}), flow);
        if (flow.is_exit()) break;
      }
      if (taken.empty()) return;
      // Stopped early: the rest stay queued, ahead of anything posted since,
      // for a later run.
      std::lock_guard lock(queue.mutex);
      queue.events.insert(queue.events.begin(), std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
      queue.wake_locked();
    }
  };

  detail::LoopCore core_;  // first: the queue's wake-up needs the window system
  std::shared_ptr<detail::UserQueue<T>> queue_;
};

}  // namespace morvane::window
