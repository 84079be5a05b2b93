// The frame pass against the simulated card in this process: which frame
// buffer each list goes to, what lands there, when switches are asked for,
// and what a failed DMA write leaves behind.
#include "renderer/frame_pass.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "gpu/render_state.hpp"
#include "text/text_renderer.hpp"

namespace morvane {
namespace {

using rt_test::InProcessCard;
using rt_test::kHeight;
using rt_test::kWidth;

class FramePassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new RenderState(RenderState::create());
    text_ = new TextRenderer(TextRenderer::create(*state_->device));
  }
  static void TearDownTestSuite() {
    delete text_;
    delete state_;
  }

  RenderChannel& add_channel(uint32_t num) {
    RenderChannel ch;
    ch.host_buffer = HostBuffer(kWidth * kHeight * 4);
    ch.command_recv = std::make_shared<CommandSlot>();
    ch.fb_w = kWidth;
    ch.fb_h = kHeight;
    ch.texture = new_channel_texture(*state_->device, kWidth, kHeight);
    return channels_.emplace(num, std::move(ch)).first->second;
  }
  bool pass(CNTV2Card* card) { return frame_pass(channels_, *state_, *text_, bitmaps_, card); }

  static RenderState* state_;
  static TextRenderer* text_;
  RenderChannels channels_;
  renderer::BitmapTextures bitmaps_;
};
RenderState* FramePassTest::state_ = nullptr;
TextRenderer* FramePassTest::text_ = nullptr;

std::vector<RenderCommand> solid(Color c) { return {Clear{c}}; }
std::vector<uint8_t> bgra(Color c) { return {c.b, c.g, c.r, c.a}; }

TEST_F(FramePassTest, ListsAlternateBetweenTheChannelsTwoFrameBuffersOddFirst) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(1));
  RenderChannel& ch = add_channel(1);

  const Color colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  const uint32_t expected_frames[] = {3, 2, 3};  // 2n + 1 first, for n = 1
  for (int i = 0; i < 3; ++i) {
    ch.command_recv->store(solid(colours[i]));
    ASSERT_TRUE(pass(card.card()));
    EXPECT_EQ(rt_test::latest_output_frame(card.view(), 1), expected_frames[i]) << "list " << i;
    EXPECT_EQ(card.pixel(expected_frames[i], 960, 540), bgra(colours[i])) << "list " << i;
    EXPECT_EQ(ch.toggle, expected_frames[i] - 2);
    EXPECT_FALSE(ch.command_recv->copy().has_value()) << "the pass takes the list out";
  }
}

TEST_F(FramePassTest, ChannelWithoutNewListIsNotTouched) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  card.fill_frame(1, 0xAB);
  ASSERT_TRUE(pass(card.card()));
  EXPECT_EQ(ch.toggle, 0u);
  EXPECT_EQ(card.pixel(1, 0, 0), std::vector<uint8_t>(4, 0xAB));
  EXPECT_EQ(rt_test::latest_output_frame(card.view(), 0), 0u);
}

TEST_F(FramePassTest, EmptyListWritesTransparentBlackAndSwitches) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  card.fill_frame(1, 0xAB);
  ch.command_recv->store({});
  ASSERT_TRUE(pass(card.card()));
  const std::vector<uint8_t> frame = card.view().read_frame(1, 0, rt_test::kFrameBytes);
  ASSERT_EQ(frame.size(), rt_test::kFrameBytes);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size()));
  EXPECT_EQ(rt_test::latest_output_frame(card.view(), 0), 1u);
}

TEST_F(FramePassTest, DrawnPixelsArriveAsBgraWithSquaredAlphaOverTransparency) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  ch.command_recv->store({Rect{100, 200, 50, 40, Color{10, 20, 200, 255}},
                          Rect{300, 200, 50, 40, Color{255, 255, 255, 128}}});
  ASSERT_TRUE(pass(card.card()));
  EXPECT_EQ(card.pixel(1, 120, 220), (std::vector<uint8_t>{200, 20, 10, 255}));
  EXPECT_EQ(card.pixel(1, 99, 220), std::vector<uint8_t>(4, 0)) << "outside the rectangle";
  const std::vector<uint8_t> half = card.pixel(1, 320, 220);
  ASSERT_EQ(half.size(), 4u);
  EXPECT_NEAR(half[3], 64, 2) << "alpha a over nothing stores a * a";
}

TEST_F(FramePassTest, AllChannelsAreWrittenBeforeAnyIsSwitched) {
  // With the second DMA write failing, the first channel's frame is in its
  // buffer but neither channel is switched.
  InProcessCard card("fail=DMAWriteFrame@2");
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  ASSERT_TRUE(card.configure_channel(1));
  add_channel(0).command_recv->store(solid({255, 0, 0, 255}));
  add_channel(1).command_recv->store(solid({255, 0, 0, 255}));
  card.fill_frame(1, 0xAB);
  card.fill_frame(3, 0xAB);
  EXPECT_FALSE(pass(card.card()));
  for (uint32_t n : {0u, 1u}) {
    EXPECT_FALSE(card.view().channel(n).pending_frame.has_value()) << "channel " << n;
    EXPECT_EQ(card.view().channel(n).output_frame, 0u) << "channel " << n;
  }
  const bool first_was_0 = card.pixel(1, 0, 0) == bgra({255, 0, 0, 255});
  const bool first_was_1 = card.pixel(3, 0, 0) == bgra({255, 0, 0, 255});
  EXPECT_TRUE(first_was_0 != first_was_1) << "exactly one channel was written";
}

TEST_F(FramePassTest, SeveralChannelsAreAllSwitchedInOnePass) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  for (uint32_t n : {0u, 1u, 2u}) {
    ASSERT_TRUE(card.configure_channel(n));
    add_channel(n).command_recv->store(solid({0, 0, 255, 255}));
  }
  ASSERT_TRUE(pass(card.card()));
  for (uint32_t n : {0u, 1u, 2u}) {
    EXPECT_EQ(rt_test::latest_output_frame(card.view(), n), 2 * n + 1) << "channel " << n;
  }
}

TEST_F(FramePassTest, WithoutCardListsAreRenderedAndReadBackOnly) {
  RenderChannel& ch = add_channel(0);
  ch.command_recv->store(solid({1, 2, 3, 255}));
  ASSERT_TRUE(pass(nullptr));
  EXPECT_EQ(ch.toggle, 1u);
  const auto* px = reinterpret_cast<const uint8_t*>(ch.host_buffer.data());
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{3, 2, 1, 255}));
}

}  // namespace
}  // namespace morvane
