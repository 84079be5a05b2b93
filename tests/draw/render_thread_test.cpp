// The render thread itself, run in this process against the simulated card:
// set-ups handled and forwarded, hold and resume, a format change, and the
// thread ending on a card failure with its queues closed behind it.
#include "draw/render_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "card/card_handle.hpp"
#include "card/format_descriptor_handle.hpp"
#include "window/event_loop.hpp"

namespace morvane::draw {
namespace {

using namespace std::chrono_literals;
using rt_test::InProcessCard;

bool realtime_allowed() {
  bool ok = false;
  std::thread([&ok] {
    sched_param p{};
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    ok = p.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A render thread with its queues, flags and the UI thread's side of the
// user-event queue (read directly; no event loop runs).
class RenderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!realtime_allowed()) GTEST_SKIP() << "SCHED_FIFO not permitted here; the render thread needs it";
  }

  void start(InProcessCard* card) {
    auto [fs, fr] = bounded_channel<card::FormatDescriptorHandle>(kFormatDescriptorCapacity);
    auto [cs, cr] = bounded_channel<ChannelSetup>(kChannelSetupCapacity);
    auto [bs, br] = bounded_channel<BitmapSetup>(kBitmapSetupCapacity);
    format_sender = std::move(fs);
    setup_sender = std::move(cs);
    bitmap_sender = std::move(bs);
    std::optional<card::SharedCard> shared;
    if (card != nullptr) {
      shared = card::SharedCard{
          std::make_shared<card::CardHandle>(card->release(), false, card::APP_SIGNATURE), 0};
      card_handle = shared->card;
    }
    thread = std::thread(render_thread_main, std::move(fr), std::move(cr), std::move(br),
                         UserEventProxy(events), stop_flag, hold_flag, std::move(shared));
  }

  void TearDown() override {
    if (thread.joinable()) {
      stop_flag->store(true);
      thread.join();
    }
  }

  // Sends a set-up for channel `num` and returns its slot; `done` receives the
  // set-up signal's receiving end.
  std::shared_ptr<CommandSlot> setup_channel(uint32_t num, bool internal_only,
                                             SetupDoneReceiver* done = nullptr) {
    auto [tx, rx] = make_setup_signal();
    ChannelSetup s;
    s.num = num;
    s.command_recv = std::make_shared<CommandSlot>();
    s.fb_w = rt_test::kWidth;
    s.fb_h = rt_test::kHeight;
    s.internal_only = internal_only;
    s.setup_done = std::move(tx);
    s.should_render = make_flag();
    auto slot = s.command_recv;
    EXPECT_FALSE(setup_sender.send(std::move(s)).has_value());
    if (done != nullptr) *done = std::move(rx);
    return slot;
  }

  std::size_t forwarded() {
    std::lock_guard lock(events->mutex);
    return events->events.size();
  }
  bool ended() { return eventually([&] { return card_handle.use_count() == 1; }); }

  std::shared_ptr<window::detail::UserQueue<EventLoopUserEvent>> events =
      std::make_shared<window::detail::UserQueue<EventLoopUserEvent>>(0);
  FormatDescriptorSender format_sender;
  ChannelSetupSender setup_sender;
  BitmapSetupSender bitmap_sender;
  SharedFlag stop_flag = make_flag();
  SharedFlag hold_flag = make_flag();
  std::shared_ptr<card::CardHandle> card_handle;
  std::thread thread;
};

TEST_F(RenderThreadTest, CardChannelSetUpLocksBufferAndIsForwardedAndReplacedOnce) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  sim::CardView& view = card.view();
  start(&card);
  setup_channel(0, false);
  ASSERT_TRUE(eventually([&] { return forwarded() == 1; }));
  EXPECT_EQ(view.locked_buffer_count(), 1u);
  // A second set-up of the channel: the old buffer is unlocked, a new one locked.
  auto slot = setup_channel(0, false);
  ASSERT_TRUE(eventually([&] { return forwarded() == 2; }));
  EXPECT_EQ(view.locked_buffer_count(), 1u);
  {
    std::lock_guard lock(events->mutex);
    for (const EventLoopUserEvent& e : events->events) EXPECT_TRUE(std::holds_alternative<ChannelSetup>(e));
  }
  // The new record renders from the new slot, toggle back at 0: frame 1.
  slot->store({Clear{Color{9, 9, 9, 255}}});
  EXPECT_TRUE(eventually([&] { return rt_test::latest_output_frame(view, 0) == 1; }));
}

TEST_F(RenderThreadTest, InternalChannelAndBitmapAreForwardedWithoutCardState) {
  start(nullptr);
  setup_channel(5, true);
  BitmapSetup bitmap{7, 2, 1, std::vector<uint8_t>(8, 255)};
  ASSERT_FALSE(bitmap_sender.send(std::move(bitmap)).has_value());
  ASSERT_TRUE(eventually([&] { return forwarded() == 2; }));
  std::lock_guard lock(events->mutex);
  EXPECT_EQ(std::get<ChannelSetup>(events->events[0]).num, 5u);
  EXPECT_EQ(std::get<BitmapSetup>(events->events[1]).num, 7u);
  EXPECT_EQ(std::get<BitmapSetup>(events->events[1]).data.size(), 8u);
}

TEST_F(RenderThreadTest, HoldKeepsOnlyTheNewestListUntilCleared) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  sim::CardView& view = card.view();
  hold_flag->store(true);
  start(&card);
  auto slot = setup_channel(0, false);
  ASSERT_TRUE(eventually([&] { return forwarded() == 1; }));
  slot->store({Clear{Color{255, 0, 0, 255}}});
  slot->store({Clear{Color{0, 255, 0, 255}}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt_test::latest_output_frame(view, 0), 0u) << "nothing renders while held";
  EXPECT_TRUE(slot->copy().has_value());
  hold_flag->store(false);
  ASSERT_TRUE(eventually([&] { return rt_test::latest_output_frame(view, 0) == 1; }));
  EXPECT_EQ(card.pixel(1, 10, 10), (std::vector<uint8_t>{0, 255, 0, 255})) << "only the second list";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt_test::latest_output_frame(view, 0), 1u) << "the first list is never drawn";
}

TEST_F(RenderThreadTest, FormatChangeReappliesTheFormatToCardChannels) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(2));
  sim::CardView& view = card.view();
  start(&card);
  auto slot = setup_channel(2, false);
  ASSERT_TRUE(eventually([&] { return forwarded() == 1; }));
  ASSERT_FALSE(format_sender.send(card::FormatDescriptorHandle(NTV2_FORMAT_1080p_2500, NTV2_FBF_RGBA,
                                                         NTV2_VANCMODE_OFF))
                   .has_value());
  // The old buffer is unlocked, the format set, then the new buffer locked.
  ASSERT_TRUE(eventually([&] {
    return view.channel(2).video_format == NTV2_FORMAT_1080p_2500 && view.locked_buffer_count() == 1;
  }));
  EXPECT_EQ(forwarded(), 1u) << "a format change is not forwarded";
  slot->store({Clear{Color{1, 2, 3, 255}}});
  ASSERT_TRUE(eventually([&] { return rt_test::latest_output_frame(view, 2) == 5; }));
  EXPECT_EQ(card.pixel(5, 1919, 1079), (std::vector<uint8_t>{3, 2, 1, 255}));
}

// A failed card operation ends the thread silently; its queues close, so the
// control thread's later sends come back.
struct CardFailureCase {
  const char* name;
  const char* fault;
  bool send_list;   // the failure is in the frame pass
  bool forwarded;   // the set-up got through before the failure
};

// Printed by name, so that test names stay the same from build to build.
void PrintTo(const CardFailureCase& c, std::ostream* out) { *out << c.name; }

class RenderThreadCardFailure : public RenderThreadTest,
                                public ::testing::WithParamInterface<CardFailureCase> {};

TEST_P(RenderThreadCardFailure, EndsTheThreadAndLaterSendsFail) {
  const CardFailureCase& c = GetParam();
  InProcessCard card(c.fault);
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  start(&card);
  SetupDoneReceiver done;
  auto slot = setup_channel(0, false, &done);
  if (c.send_list) {
    ASSERT_TRUE(eventually([&] { return forwarded() == 1; }));
    slot->store({Clear{Color{1, 1, 1, 255}}});
  }
  ASSERT_TRUE(ended()) << "the thread let go of the card";
  thread.join();
  EXPECT_EQ(forwarded(), c.forwarded ? 1u : 0u);
  if (!c.forwarded) {
    EXPECT_FALSE(done.recv().has_value()) << "an unforwarded set-up closes its signal";
  }
  EXPECT_TRUE(setup_sender.send(ChannelSetup{}).has_value());
  EXPECT_TRUE(bitmap_sender.send(BitmapSetup{}).has_value());
  EXPECT_TRUE(format_sender.send(card::FormatDescriptorHandle(NTV2_FORMAT_1080p_2500, NTV2_FBF_RGBA,
                                                        NTV2_VANCMODE_OFF))
                  .has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderThreadCardFailure,
    ::testing::Values(CardFailureCase{"DmaWrite", "fail=DMAWriteFrame", true, true},
                      CardFailureCase{"OutputSwitch", "fail=SetOutputFrame", true, true},
                      CardFailureCase{"BufferLockAtSetUp", "fail=DMABufferLock", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::draw
