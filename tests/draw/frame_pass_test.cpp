// The frame pass against the simulated card in this process: which frame
// buffer each list goes to, what lands there, when switches are asked for,
// and what a failed DMA write leaves behind.
#include "draw/frame_pass.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "card_fixture.hpp"
#include "draw/render_pass.hpp"
#include "scene.hpp"
#include "gpu/render_state.hpp"
#include "text/text_renderer.hpp"

namespace morvane::draw {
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
    make_channel_frame(*state_->device, ch, kWidth, kHeight);
    ch.command_recv = std::make_shared<CommandSlot>();
    return channels_.emplace(num, std::move(ch)).first->second;
  }
  bool pass(CNTV2Card* card) { return frame_pass(channels_, *state_, *text_, bitmaps_, card); }

  static RenderState* state_;
  static TextRenderer* text_;
  RenderChannels channels_;
  BitmapTextures bitmaps_;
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

TEST_F(FramePassTest, DrawnPixelsArriveAsBgra) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  ch.command_recv->store({Rect{100, 200, 50, 40, Color{10, 20, 200, 255}}});
  ASSERT_TRUE(pass(card.card()));
  EXPECT_EQ(card.pixel(1, 120, 220), (std::vector<uint8_t>{200, 20, 10, 255}));
  EXPECT_EQ(card.pixel(1, 99, 220), std::vector<uint8_t>(4, 0)) << "outside the rectangle";
}

// What the card's fill (the frame's colour, premultiplied) and key (its
// alpha, the coverage) carry where drawings overlap, fade or lie far off the
// raster.
struct FillKeyCase {
  const char* name;
  std::vector<RenderCommand> list;
  uint64_t x;
  uint64_t y;
  std::array<int, 3> fill;  // r, g, b
  int key;
};

void PrintTo(const FillKeyCase& c, std::ostream* out) { *out << c.name; }

constexpr Color kOpaqueRed{255, 0, 0, 255};
constexpr Color kOpaqueBlue{0, 0, 255, 255};
constexpr Color kOpaqueWhite{255, 255, 255, 255};
constexpr Color kHalfWhite{255, 255, 255, 128};
constexpr int64_t k2p30 = int64_t{1} << 30;
constexpr int64_t k2p34 = int64_t{1} << 34;
constexpr int64_t k2p36 = int64_t{1} << 36;

// The emoji that the colour-glyph cases draw, at a size no other test uses,
// with a uniform premultiplied raster put into the cache in its place:
// blue 20, green 60, red 100, alpha 128.
constexpr uint64_t kGlyphSize = 61;
const std::array<uint8_t, 4> kGlyphTexel = {20, 60, 100, 128};

RenderText emoji_text(int64_t x, int64_t y) {
  RenderText t;
  t.x = x;
  t.y = y;
  t.text = "\xF0\x9F\x98\x80";  // U+1F600
  t.color = kOpaqueWhite;
  t.size = kGlyphSize;
  t.max_width = 1000;
  return t;
}

RenderText letter_text() {
  RenderText t;
  t.x = 100;
  t.y = 400;
  t.text = "I";
  t.color = kHalfWhite;
  t.size = 300;
  t.max_width = 1000;
  return t;
}

const FillKeyCase kFillKeyCases[] = {
    {"translucent_over_transparent", {Rect{100, 100, 50, 50, kHalfWhite}}, 120, 120, {128, 128, 128}, 128},
    {"translucent_over_opaque",
     {Rect{0, 0, 400, 400, kOpaqueRed}, Rect{100, 100, 50, 50, kHalfWhite}}, 120, 120, {255, 128, 128}, 255},
    {"translucent_over_translucent",
     {Rect{100, 100, 50, 50, kHalfWhite}, Rect{100, 100, 50, 50, kHalfWhite}}, 120, 120, {192, 192, 192}, 192},
    // Half a pixel inside the straight edge of a rounded rectangle: half
    // its colour over the red, and opaque where both are.
    {"antialiased_edge_over_opaque",
     {Rect{0, 0, 400, 400, kOpaqueRed}, RoundedRect{100, 100, 10, 100, 100, kOpaqueWhite}}, 100, 150,
     {255, 128, 128}, 255},
    {"antialiased_edge_over_transparent", {RoundedRect{100, 100, 10, 100, 100, kOpaqueWhite}}, 100, 150,
     {128, 128, 128}, 128},
    // Inside the stem of a large letter in a colour of alpha 128.
    {"text_in_translucent_colour", {Text{letter_text()}}, 142, 300, {128, 128, 128}, 128},
    {"colour_glyph_over_transparent", {Text{emoji_text(600, 700)}}, 630, 675, {100, 60, 20}, 128},
    {"colour_glyph_over_opaque",
     {Rect{500, 500, 300, 300, kOpaqueBlue}, Text{emoji_text(600, 700)}}, 630, 675, {100, 60, 147}, 255},
    // Edges far off the raster: the visible part is exactly the shape's.
    {"far_rect_covers_the_raster", {Rect{-k2p34, -k2p34, uint64_t{1} << 35, uint64_t{1} << 35, kOpaqueBlue}},
     1919, 1079, {0, 0, 255}, 255},
    {"far_top_edge_covers_every_row", {Rect{0, -k2p36, 1920, uint64_t{1} << 37, kOpaqueBlue}}, 10, 1079,
     {0, 0, 255}, 255},
    {"far_left_edge_keeps_the_right_edge_last_column",
     {Rect{-k2p30, 0, uint64_t(k2p30) + 100, 100, kOpaqueBlue}}, 99, 50, {0, 0, 255}, 255},
    {"far_left_edge_keeps_the_right_edge_next_column",
     {Rect{-k2p30, 0, uint64_t(k2p30) + 100, 100, kOpaqueBlue}}, 100, 50, {0, 0, 0}, 0},
    {"far_rounded_rect_keeps_its_right_edge_fade",
     {RoundedRect{-k2p34, 100, 40, uint64_t(k2p34) + 300, 200, kOpaqueWhite}}, 299, 200, {128, 128, 128}, 128},
    {"far_rounded_rect_keeps_its_corner",
     {RoundedRect{-k2p34, 100, 40, uint64_t(k2p34) + 300, 200, kOpaqueWhite}}, 299, 100, {0, 0, 0}, 0},
    {"far_rounded_rect_is_solid_inside",
     {RoundedRect{-k2p34, 100, 40, uint64_t(k2p34) + 300, 200, kOpaqueWhite}}, 250, 200, {255, 255, 255}, 255},
};

class FillKeyTest : public FramePassTest, public ::testing::WithParamInterface<FillKeyCase> {};

TEST_P(FillKeyTest, FillIsPremultipliedColourAndKeyIsCoverage) {
  const FillKeyCase& c = GetParam();
  // Stands in for the emoji's raster (the text path finds it in the cache).
  FT_Face emoji = text_->fonts[text::kEmojiFontIndex].face.get();
  const auto glyph = static_cast<uint32_t>(FT_Get_Char_Index(emoji, 0x1F600));
  const text::GlyphKey key{text::kEmojiFontIndex, kGlyphSize, glyph, static_cast<uint32_t>(kGlyphSize)};
  if (!text_->colour_glyph_cache.contains(key)) {
    std::vector<uint8_t> texels;
    for (int i = 0; i < 64 * 64; ++i) texels.insert(texels.end(), kGlyphTexel.begin(), kGlyphTexel.end());
    auto texture = state_->device->new_texture({64, 64, gpu::PixelFormat::BGRA8Unorm});
    texture->replace_region({{0, 0, 0}, {64, 64, 1}}, 0, texels.data(), 64 * 4);
    text_->colour_glyph_cache.emplace(key, std::move(texture));
  }
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  RenderChannel& ch = add_channel(0);
  ch.command_recv->store(c.list);
  ASSERT_TRUE(pass(card.card()));
  const std::vector<uint8_t> p = card.pixel(rt_test::latest_output_frame(card.view(), 0), c.x, c.y);
  ASSERT_EQ(p.size(), 4u);
  const int got[4] = {p[2], p[1], p[0], p[3]};
  const int want[4] = {c.fill[0], c.fill[1], c.fill[2], c.key};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(got[i], want[i], 1) << "rgba"[i] << " at (" << c.x << ", " << c.y << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FillKeyTest, ::testing::ValuesIn(kFillKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
  const auto* px = reinterpret_cast<const uint8_t*>(ch.host_words());
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{3, 2, 1, 255}));
}

}  // namespace
}  // namespace morvane::draw

namespace morvane::draw {
namespace {

// The demo's lower third drawn through the frame pass, checked at a few
// places whose colour the scene fixes. MORVANE_SCENE_PNG=<dir> also writes
// the fill and key as PNG files for a look.
TEST_F(FramePassTest, DemoLowerThirdDrawsBarsLogoAndText) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  ASSERT_TRUE(card.configure_channel(0));
  const demo::LogoBitmap logo = demo::make_logo(demo::kLogoSize);
  bitmaps_[1] = setup_texture(*state_->device, BitmapSetup{1, logo.width, logo.height, logo.rgba});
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
  for (uint64_t x = 366; x < 1300; ++x) white += row[x * 4] > 240 && row[x * 4 + 1] > 240 && row[x * 4 + 2] > 240;
  EXPECT_GT(white, 20) << "headline glyphs";

  if (const char* dir = std::getenv("MORVANE_SCENE_PNG")) {
    sim::Image fill{uint32_t(rt_test::kWidth), uint32_t(rt_test::kHeight), {}};
    sim::Image key = fill;
    const auto* px = reinterpret_cast<const uint8_t*>(ch.host_words());
    for (uint64_t i = 0; i < rt_test::kWidth * rt_test::kHeight; ++i) {
      fill.rgb.insert(fill.rgb.end(), {px[4 * i + 2], px[4 * i + 1], px[4 * i]});
      key.rgb.insert(key.rgb.end(), {px[4 * i + 3], px[4 * i + 3], px[4 * i + 3]});
    }
    std::string error;
    EXPECT_TRUE(sim::write_png(fill, std::string(dir) + "/scene-fill.png", &error)) << error;
    EXPECT_TRUE(sim::write_png(key, std::string(dir) + "/scene-key.png", &error)) << error;
  }
}

}  // namespace
}  // namespace morvane::draw

namespace morvane::draw {
namespace {

// Channels of one pass share the viewport and instance buffers and may be in
// flight on the GPU together: each must still come out exactly as it does
// when drawn alone. Every channel gets a list of its own (bars, text with
// and without an emoji, a logo of its own size, a rectangle placed by the
// channel), so a record read from another channel's draws would show.
TEST_F(FramePassTest, EachChannelOfAPassGetsExactlyItsOwnPicture) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  constexpr uint32_t kChannels = 4;
  std::vector<std::vector<RenderCommand>> lists;
  for (uint32_t n = 0; n < kChannels; ++n) {
    ASSERT_TRUE(card.configure_channel(n));
    const demo::LogoBitmap logo = demo::make_logo(demo::kLogoSize - 24 * n);
    bitmaps_[10 + n] = setup_texture(*state_->device,
                                     BitmapSetup{10 + n, logo.width, logo.height, logo.rgba});
    const std::string headline = n % 2 == 0 ? fmt::format("Channel {} headline", n)
                                            : fmt::format("Line {} \xF0\x9F\x98\x80 news", n);
    const std::string clock = fmt::format("1{}:0{}", n, n);
    std::vector<RenderCommand> list = demo::lower_third(10 + n, headline.c_str(), clock.c_str());
    list.push_back(Rect{static_cast<int64_t>(200 * n), 100, 150, 90,
                        Color{static_cast<uint8_t>(60 * n), 200, static_cast<uint8_t>(255 - 60 * n), 200}});
    lists.push_back(std::move(list));
    add_channel(n);
  }
  for (uint32_t n = 0; n < kChannels; ++n) channels_.at(n).command_recv->store(lists[n]);
  ASSERT_TRUE(pass(card.card()));
  // Each list again, alone in its pass, into the channel's other frame.
  for (uint32_t n = 0; n < kChannels; ++n) {
    channels_.at(n).command_recv->store(lists[n]);
    ASSERT_TRUE(pass(card.card()));
  }
  std::vector<std::vector<uint8_t>> together;
  for (uint32_t n = 0; n < kChannels; ++n) {
    together.push_back(card.view().read_frame(2 * n + 1, 0, rt_test::kFrameBytes));
    const std::vector<uint8_t> alone = card.view().read_frame(2 * n, 0, rt_test::kFrameBytes);
    ASSERT_EQ(together[n].size(), rt_test::kFrameBytes);
    EXPECT_TRUE(together[n] == alone) << "channel " << n << " differs from its picture drawn alone";
  }
  for (uint32_t n = 1; n < kChannels; ++n) {
    EXPECT_FALSE(together[n] == together[0]) << "channel " << n << " should differ from channel 0";
  }
}

// A channel whose frame is drawn straight into its host buffer and one that
// draws into a texture of its own and reads it back (where the device cannot
// lay a texture over the buffer) put the same bytes on the card.
TEST_F(FramePassTest, FrameDrawnInTheHostBufferEqualsOneReadBack) {
  InProcessCard card;
  ASSERT_TRUE(card.ok());
  const demo::LogoBitmap logo = demo::make_logo(demo::kLogoSize);
  bitmaps_[1] = setup_texture(*state_->device, BitmapSetup{1, logo.width, logo.height, logo.rgba});
  for (uint32_t n : {0u, 1u}) ASSERT_TRUE(card.configure_channel(n));
  RenderChannel& drawn_in_place = add_channel(0);
  EXPECT_TRUE(drawn_in_place.texture_in_host_buffer);
  RenderChannel& read_back = add_channel(1);
  read_back.texture = state_->device->new_texture({kWidth, kHeight, gpu::PixelFormat::BGRA8Unorm});
  read_back.texture_in_host_buffer = false;
  for (RenderChannel* ch : {&drawn_in_place, &read_back}) ch->command_recv->store(demo::lower_third(1));
  ASSERT_TRUE(pass(card.card()));
  const std::vector<uint8_t> in_place = card.view().read_frame(1, 0, rt_test::kFrameBytes);
  EXPECT_TRUE(in_place == card.view().read_frame(3, 0, rt_test::kFrameBytes));
  EXPECT_EQ(card.pixel(1, 1300, 800), (std::vector<uint8_t>{72, 30, 12, 255})) << "name bar, navy";
}

}  // namespace
}  // namespace morvane::draw
