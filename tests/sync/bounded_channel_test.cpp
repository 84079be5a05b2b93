/*
 * Checks the channel through its two ends: messages leave in the order they went in, a full queue
 * makes send wait, and losing one end changes what the other sees. A send that succeeds returns an
 * empty optional, while one with no receiver left returns the message itself. An end is dropped by
 * moving it into a local that dies at the end of its block.
 */
#include "sync/bounded_channel.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Counts live instances so a test can see when queued messages are dropped.
struct Counted {
  explicit Counted(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
  // The move empties the source's pointer and leaves the tally alone, so a message passed through
  // the queue still counts once. The destructor of the moved-from shell finds null and skips the
  // decrement.
  Counted(Counted&& o) noexcept : count(std::move(o.count)) {}
  Counted& operator=(Counted&&) = default;
  ~Counted() {
    if (count) --*count;
  }
  std::shared_ptr<int> count;
};

TEST(BoundedChannel, DeliversInOrderAndReportsEmpty) {
  auto [tx, rx] = bounded_channel<int>(3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tx.send(i).has_value());
  for (int i = 0; i < 3; ++i) {
    Received<int> r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(*r.message, i);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(BoundedChannel, SenderGoneIsDisconnectedAfterTheQueueDrains) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_FALSE(tx.send(7).has_value());
  { auto gone = std::move(tx); }
  Received<int> r = rx.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Message);
  EXPECT_EQ(*r.message, 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(BoundedChannel, SendAfterReceiverGoneHandsTheMessageBackAndDropsQueued) {
  auto count = std::make_shared<int>(0);
  auto [tx, rx] = bounded_channel<Counted>(5);
  EXPECT_FALSE(tx.send(Counted(count)).has_value());
  EXPECT_FALSE(tx.send(Counted(count)).has_value());
  EXPECT_EQ(*count, 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(*count, 0);  // queued messages went with the receiver
  std::optional<Counted> back = tx.send(Counted(count));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*count, 1);  // handed back, not dropped
}

TEST(BoundedChannel, FullSendWaitsForTheReceiver) {
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_FALSE(tx.send(1).has_value());
  std::atomic<bool> second_sent{false};
  std::thread sender([&, t = std::move(tx)]() mutable {
    EXPECT_FALSE(t.send(2).has_value());
    second_sent = true;
  });
  // The second message can only arrive after the first has been taken.
  Received<int> first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Message);
  EXPECT_EQ(*first.message, 1);
  // This recv waits if the sender has not run yet, so the test holds for either order of the
  // threads.
  std::optional<int> second = rx.recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  sender.join();
  EXPECT_TRUE(second_sent);
}

TEST(BoundedChannel, ReceiverDropWakesABlockedSender) {
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_FALSE(tx.send(1).has_value());
  std::optional<int> back;
  // back is written on this thread and read only after join. Message 1 keeps the single slot
  // taken, so 2 comes back whether send was already waiting or starts after the receiver is gone.
  std::thread sender([&, t = std::move(tx)]() mutable { back = t.send(2); });
  { auto gone = std::move(rx); }
  sender.join();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 2);
}

}  // namespace
}  // namespace morvane
