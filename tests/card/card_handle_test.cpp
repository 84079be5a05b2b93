// The card handle's release-once rules and the descriptor handle, on the
// simulated card. Release failures come from the card's fault injection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"
#include "card/card_handle.hpp"
#include "card/format_descriptor_handle.hpp"

namespace morvane::card {
namespace {

// Checks when a CardHandle gives back the claim on a simulated card: on release, on drop, or not
// at all. The fixture claims the card directly, wraps it in a handle and afterwards reads the
// claim through a separate view of the same card. The fail text picks which release calls are
// refused, so surviving a test proves that no refused call was made while dropping. The
// environment must name the card before the scanner looks for it. The last test is separate and
// reads the geometry of two video formats.
class CardHandleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sim::remove_card(name_);
    unsetenv("MORVANE_SIMCARD");
  }
  // A card claimed with APP_SIGNATURE, with release failures as `fail` describes.
  CNTV2Card* claimed_card(std::string_view fail) {
    setenv("MORVANE_SIMCARD", sim::simcard_env(name_, fail).c_str(), 1);
    // Fail ranges such as @1-1 count calls, so the count has to start afresh for each card.
    sim::reset_fault_counters();
    CNTV2Card* card = CNTV2DeviceScanner_GetDeviceAtIndex(0);
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
    EXPECT_NE(card, nullptr);
    EXPECT_TRUE(CNTV2Card_AcquireStreamForApplication(card, APP_SIGNATURE, getpid()));
    return card;
  }
  std::unique_ptr<CardHandle> claimed(std::string_view fail) {
    return std::make_unique<CardHandle>(claimed_card(fail), true, APP_SIGNATURE);
  }
  bool card_claimed() { return sim::CardView::open(name_)->claim().held; }

  std::string name_ = sim::unique_shm_name("handletest");
};

TEST_F(CardHandleTest, DropReleasesThenDeletes) {
  auto handle = claimed("");
  handle.reset();
  EXPECT_FALSE(card_claimed());
}

TEST_F(CardHandleTest, UnlockedHandleIsDroppedWithoutRelease) {
  // Every release would fail and end the process, so reaching the end shows
  // that none was made.
  auto unlocked = std::make_unique<CardHandle>(claimed_card("fail=ReleaseStreamForApplication"), false,
                                               APP_SIGNATURE);
  unlocked.reset();
  EXPECT_TRUE(card_claimed());
}

TEST_F(CardHandleTest, ReleaseThenDropMakesNoSecondCall) {
  // Only the second release call is set to fail: if the drop released again after the successful
  // release, the process would end here.
  auto handle = claimed("fail=ReleaseStreamForApplication@2");
  handle->release();
  EXPECT_FALSE(handle->locked());
  handle.reset();
  EXPECT_FALSE(card_claimed());
}

TEST_F(CardHandleTest, ReleaseFailingOnceIsRetriedByTheDrop) {
  // Range 1-1 refuses the first call only. The handle must stay locked after it, or the drop would
  // skip the retry and leave the card claimed.
  auto handle = claimed("fail=ReleaseStreamForApplication@1-1");
  handle->release();
  EXPECT_TRUE(handle->locked()) << "a refused release changes nothing";
  handle.reset();
  EXPECT_FALSE(card_claimed());
}

TEST_F(CardHandleTest, ReleaseFailingTwiceEndsTheProcess) {
  // The block runs in a child process, which makes the claim itself. The explicit release survives
  // the first refusal; the drop meets the second and ends the child with the message.
  EXPECT_DEATH(
      {
        auto handle = claimed("fail=ReleaseStreamForApplication@1-2");
        handle->release();
        handle.reset();
      },
      "Failed to release lock on card");
}

TEST_F(CardHandleTest, DebugForm) {
  auto handle = claimed("");
  EXPECT_TRUE(std::regex_match(handle->debug_string(),
                               std::regex(R"(CNTV2Card \{ card: 0x[0-9a-f]+, locked: true, app_id: 1297241678 \})")))
      << handle->debug_string();
  EXPECT_EQ(fmt::format("{}", *handle), handle->debug_string());
  // The four letters are the bytes 4D 52 56 4E, which is 1297241678, the decimal app_id expected
  // above.
  EXPECT_EQ(APP_SIGNATURE, uint32_t{'M'} << 24 | uint32_t{'R'} << 16 | uint32_t{'V'} << 8 | 'N');
}

TEST(FormatDescriptorHandle, ReadsTheGeometry) {
  const FormatDescriptorHandle d(NTV2_FORMAT_1080i_5994, NTV2_FBF_RGBA, NTV2_VANCMODE_OFF);
  EXPECT_EQ(d.raster_width(), 1920u);
  EXPECT_EQ(d.full_raster_height(), 1080u);
  // 1920 x 1080 pixels at 4 bytes each.
  EXPECT_EQ(d.total_bytes(), 8294400u);
  EXPECT_EQ(d.video_format(), NTV2_FORMAT_1080i_5994);
  FormatDescriptorHandle moved = FormatDescriptorHandle(NTV2_FORMAT_1080p_2500, NTV2_FBF_ARGB, NTV2_VANCMODE_OFF);
  EXPECT_EQ(moved.video_format(), NTV2_FORMAT_1080p_2500);
}

}  // namespace
}  // namespace morvane::card
