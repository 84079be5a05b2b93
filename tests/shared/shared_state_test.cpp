/*
 * Exercises the state that threads hand to one another: a set-up signal that is either sent or
 * dropped, a slot that keeps only the latest command list, and a map from channel number to slot
 * and redraw flag. The redraw flag guards the slot, so a copy is made only after the flag was
 * raised. The last test pins the debug text of the set-up messages that carry these objects.
 */
#include "shared/shared_state.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(SetupSignal, SignalledOrClosed) {
  {
    auto [tx, rx] = make_setup_signal();
    std::thread ui([t = std::move(tx)]() mutable { (void)t.send(SetupDone{}); });
    EXPECT_TRUE(rx.recv().has_value());
    ui.join();
  }
  {
    auto [tx, rx] = make_setup_signal();
    // Moving the sender into a local destroys it without a send; recv() must then come back empty
    // instead of blocking.
    std::thread ui([t = std::move(tx)]() mutable { auto dropped = std::move(t); });
    EXPECT_FALSE(rx.recv().has_value());
    ui.join();
  }
}

CommandList one_clear(uint8_t red) { return {Clear{Color{red, 0, 0, 255}}}; }

TEST(CommandSlot, StoreReplacesTakeEmptiesCopyLeaves) {
  CommandSlot slot;
  EXPECT_FALSE(slot.take().has_value());
  slot.store(one_clear(1));
  slot.store(one_clear(2));  // the first is never seen
  std::optional<CommandList> copied = slot.copy();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, one_clear(2));
  std::optional<CommandList> taken = slot.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, one_clear(2));
  EXPECT_FALSE(slot.take().has_value());
  EXPECT_FALSE(slot.copy().has_value());
  slot.store({});  // an empty list is a list
  EXPECT_TRUE(slot.copy().has_value());
}

TEST(CommandSlot, RedrawCopyClearsTheFlagFirst) {
  CommandSlot slot;
  std::atomic<bool> should_render{false};
  slot.store(one_clear(3));
  EXPECT_FALSE(copy_for_redraw(should_render, slot).has_value());  // flag clear: not read
  should_render = true;
  EXPECT_EQ(copy_for_redraw(should_render, slot), std::optional<CommandList>(one_clear(3)));
  EXPECT_FALSE(should_render);
  EXPECT_FALSE(copy_for_redraw(should_render, slot).has_value());  // one window only
}

TEST(ChannelMap, InsertReplacesAndCounts) {
  ChannelMap map;
  EXPECT_EQ(map.size(), 0u);
  auto first = std::make_shared<CommandSlot>();
  auto second = std::make_shared<CommandSlot>();
  map.insert(0, {first, make_flag()});
  map.insert(5, {std::make_shared<CommandSlot>(), make_flag()});
  map.insert(0, {second, make_flag()});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(first.use_count(), 1);  // the map let go of the old pair
  ChannelMap::ReadLock lock(map);
  ASSERT_NE(lock.find(0), nullptr);
  EXPECT_EQ(lock.find(0)->slot, second);
  EXPECT_EQ(lock.find(1), nullptr);
}

TEST(ChannelMap, ReadersShareTheLockAndStallTheWriter) {
  ChannelMap map;
  std::atomic<bool> inserted{false};
  // Declared outside the block, since the thread has to outlive the read lock it waits for.
  std::thread writer;
  {
    ChannelMap::ReadLock held(map);
    EXPECT_EQ(map.size(), 0u);  // a second reader gets in
    writer = std::thread([&] {
      map.insert(1, {std::make_shared<CommandSlot>(), make_flag()});
      inserted = true;
    });
    // Whether the writer has not started yet or is already blocked in insert(), the map must look
    // unchanged here.
    EXPECT_EQ(held.find(1), nullptr);  // still under the read lock: no insert yet
    EXPECT_FALSE(inserted);
  }
  // Joined only after the block has released the read lock: a join inside it would wait for a
  // writer that waits for the lock.
  writer.join();
  EXPECT_TRUE(inserted);
  EXPECT_EQ(map.size(), 1u);
}

TEST(DebugForms, ChannelSetupBitmapSetupAndEventText) {
  auto [tx, rx] = make_setup_signal();
  ChannelSetup setup{.num = 0,
                     .command_recv = std::make_shared<CommandSlot>(),
                     .fb_w = 1920,
                     .fb_h = 1080,
                     .internal_only = false,
                     .setup_done = std::move(tx),
                     .should_render = make_flag()};
  // An empty slot prints as None, and the flag prints its value.
  EXPECT_EQ(debug_form(setup),
            "ChannelSetup { num: 0, command_recv: None, fb_w: 1920, fb_h: 1080, internal_only: "
            "false, setup_done: SetupDoneSender { .. }, should_render: false }");
  // The 64 x 32 x 4 = 8192 pixel bytes show up only as `..` in the text.
  BitmapSetup bitmap{7, 64, 32, std::vector<uint8_t>(64 * 32 * 4)};
  EXPECT_EQ(debug_form(bitmap), "BitmapSetup { num: 7, width: 64, height: 32, .. }");
  EXPECT_EQ(text_form(EventLoopUserEvent(WindowSetup{3})), "WindowSetup(WindowSetup { num: 3 })");
  EXPECT_EQ(text_form(EventLoopUserEvent(std::move(bitmap))),
            "BitmapSetup(BitmapSetup { num: 7, width: 64, height: 32, .. })");
}

}  // namespace
}  // namespace morvane
