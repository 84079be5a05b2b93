// The queue between two threads: bounded, with a blocking send and a
// receive that never waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "sync/mutex.hpp"

namespace morvane {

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

}  // namespace morvane
