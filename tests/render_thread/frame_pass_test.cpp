// The frame pass against the simulated card in this process: which frame
// buffer each list goes to, what lands there, when switches are asked for,
// and what a failed DMA write leaves behind.
#include "renderer/frame_pass.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "renderer/render_pass.hpp"
#include "scene.hpp"
#include "gpu/render_state.hpp"
#include "text/text_renderer.hpp"

namespace morvane {
namespace {

using rt_test::InProcessCard;
using rt_test::kHeight;
using rt_test::kWidth;

// GoogleTest builds a new fixture object for each test, so channels_ and bitmaps_ start empty and
// a channel's toggle never carries over. Only state_ and text_ are shared by the whole suite, so
// no test may rely on what an earlier one drew with them.
class FramePassTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The text renderer is built from state_->device, so
  // the render state has to exist first.
  static void SetUpTestSuite() {
    state_ = new RenderState(RenderState::create());
    text_ = new TextRenderer(TextRenderer::create(*state_->device));
  }
  // Reverse order of creation: the text renderer goes before the state whose device it was made
  // from.
  static void TearDownTestSuite() {
    delete text_;
    delete state_;
  }

  // Adds a channel with an empty command slot and a host buffer of 4 bytes per pixel, the same
  // size as its texture. The returned reference points at the entry inside channels_, so a test
  // can store a list and later read the toggle that pass() changed.
  RenderChannel& add_channel(uint32_t num) {
    RenderChannel ch;
    ch.host_buffer = HostBuffer(kWidth * kHeight * 4);
    ch.command_recv = std::make_shared<CommandSlot>();
    ch.fb_w = kWidth;
    ch.fb_h = kHeight;
    ch.texture = new_channel_texture(*state_->device, kWidth, kHeight);
    return channels_.emplace(num, std::move(ch)).first->second;
  }
  // One call is one pass over all channels added so far. A null card leaves rendering and
  // read-back but no DMA write or switch.
  bool pass(CNTV2Card* card) { return frame_pass(channels_, *state_, *text_, bitmaps_, card); }

  static RenderState* state_;
  static TextRenderer* text_;
  RenderChannels channels_;
  renderer::BitmapTextures bitmaps_;
};
RenderState* FramePassTest::state_ = nullptr;
TextRenderer* FramePassTest::text_ = nullptr;

std::vector<RenderCommand> solid(Color c) { return {Clear{c}}; }
// Reorders a colour into the byte order of card memory and the host buffer, e.g. {10, 20, 200,
// 255} becomes {200, 20, 10, 255}.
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
    // Channel 1 owns frames 2 and 3, so subtracting 2 gives the toggle: 1, 0, 1 over the three
    // lists.
    EXPECT_EQ(ch.toggle, expected_frames[i] - 2);
    EXPECT_FALSE(ch.command_recv->copy().has_value()) << "the pass takes the list out";
  }
}

TEST_F(FramePassTest, ChannelWithoutNewListIsNotTouched) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  // Frame 1 is where channel 0's first list would land, so any write there would replace the 0xAB
  // bytes.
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
  // A stored empty list is still a list. Unlike an empty slot, it makes the pass render, write and
  // switch.
  ch.command_recv->store({});
  ASSERT_TRUE(pass(card.card()));
  const std::vector<uint8_t> frame = card.view().read_frame(1, 0, rt_test::kFrameBytes);
  // Without this check a failed, empty read would pass the count below, as 0 zeros equal a size of
  // 0.
  ASSERT_EQ(frame.size(), rt_test::kFrameBytes);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size()));
  EXPECT_EQ(rt_test::latest_output_frame(card.view(), 0), 1u);
}

TEST_F(FramePassTest, DrawnPixelsArriveAsBgraWithSquaredAlphaOverTransparency) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  // The first rectangle covers x from 100 to 149 and y from 200 to 239, so (120, 220) lies inside
  // it and (99, 220) just left of it.
  ch.command_recv->store({Rect{100, 200, 50, 40, Color{10, 20, 200, 255}},
                          Rect{300, 200, 50, 40, Color{255, 255, 255, 128}}});
  ASSERT_TRUE(pass(card.card()));
  EXPECT_EQ(card.pixel(1, 120, 220), (std::vector<uint8_t>{200, 20, 10, 255}));
  EXPECT_EQ(card.pixel(1, 99, 220), std::vector<uint8_t>(4, 0)) << "outside the rectangle";
  const std::vector<uint8_t> half = card.pixel(1, 320, 220);
  ASSERT_EQ(half.size(), 4u);
  // 128 / 255 is about 0.502, its square about 0.252, and times 255 that is about 64. The
  // tolerance of 2 allows for rounding.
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
  // Frames 1 and 3 are the first targets of channels 0 and 1. Both lists are the same red, and the
  // test does not depend on which channel the pass writes first.
  const bool first_was_0 = card.pixel(1, 0, 0) == bgra({255, 0, 0, 255});
  const bool first_was_1 = card.pixel(3, 0, 0) == bgra({255, 0, 0, 255});
  // On two bools != is an exclusive or, so it fails both when neither frame was written and when
  // both were.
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
  // The toggle advances without a card too, just as it does after a write.
  EXPECT_EQ(ch.toggle, 1u);
  const auto* px = reinterpret_cast<const uint8_t*>(ch.host_buffer.data());
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{3, 2, 1, 255}));
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// The demo's lower third drawn through the frame pass, checked at a few
// places whose colour the scene fixes. MORVANE_SCENE_PNG=<dir> also writes
// the fill and key as PNG files for a look.
TEST_F(FramePassTest, DemoLowerThirdDrawsBarsLogoAndText) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  const demo::LogoBitmap logo = demo::make_logo(demo::kLogoSize);
  // The key in bitmaps_, the id in the set-up and the argument of lower_third() are all 1, and the
  // texture is in place before the pass runs.
  bitmaps_[1] = renderer::setup_texture(*state_->device, BitmapSetup{1, logo.width, logo.height, logo.rgba});
  RenderChannel& ch = add_channel(0);
  ch.command_recv->store(demo::lower_third(1));
  ASSERT_TRUE(pass(card.card()));

  EXPECT_EQ(card.pixel(1, 1300, 800), (std::vector<uint8_t>{72, 30, 12, 255})) << "name bar, navy";
  EXPECT_EQ(card.pixel(1, 1000, 955), (std::vector<uint8_t>{160, 86, 30, 255})) << "subtitle bar, steel";
  EXPECT_EQ(card.pixel(1, 5, 1010), (std::vector<uint8_t>{20, 150, 255, 255})) << "ticker tab, amber";
  EXPECT_EQ(card.pixel(1, 960, 400)[3], 0) << "the picture's middle stays transparent";
  EXPECT_EQ(card.pixel(1, 172 + 66, 812 + 20)[3], 255) << "the logo is opaque";
  // Text: the name bar holds white glyph pixels somewhere along its baseline row.
  const std::vector<uint8_t> row = card.view().read_frame(1, (850 * rt_test::kWidth) * 4, rt_test::kWidth * 4);
  int white = 0;
  // Counts pixels whose blue, green and red all exceed 240. The navy bar's {72, 30, 12} is far
  // below that, so the bar itself adds nothing.
  for (uint64_t x = 366; x < 1300; ++x) white += row[x * 4] > 240 && row[x * 4 + 1] > 240 && row[x * 4 + 2] > 240;
  EXPECT_GT(white, 20) << "headline glyphs";

  if (const char* dir = std::getenv("MORVANE_SCENE_PNG")) {
    sim::Image fill{uint32_t(rt_test::kWidth), uint32_t(rt_test::kHeight), {}};
    // Copied while fill.rgb is still empty, so the key takes over only the dimensions.
    sim::Image key = fill;
    // The pictures come from the host buffer the pass read back into, not from card memory.
    const auto* px = reinterpret_cast<const uint8_t*>(ch.host_buffer.data());
    for (uint64_t i = 0; i < rt_test::kWidth * rt_test::kHeight; ++i) {
      fill.rgb.insert(fill.rgb.end(), {px[4 * i + 2], px[4 * i + 1], px[4 * i]});
      // The alpha byte is repeated for red, green and blue, which gives a grey key: white where
      // opaque, black where transparent.
      key.rgb.insert(key.rgb.end(), {px[4 * i + 3], px[4 * i + 3], px[4 * i + 3]});
    }
    std::string error;
    EXPECT_TRUE(sim::write_png(fill, std::string(dir) + "/scene-fill.png", &error)) << error;
    EXPECT_TRUE(sim::write_png(key, std::string(dir) + "/scene-key.png", &error)) << error;
  }
}

}  // namespace
}  // namespace morvane
