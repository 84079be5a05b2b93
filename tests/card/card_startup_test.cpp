// Card start-up on simulated cards: the records of each step, every failure
// path (through the card's model and fault injection) and what is left on the
// card afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"
#include "card/card_startup.hpp"
#include "card/card_handle.hpp"

namespace morvane::card {
namespace {

// Calls start_card in this process on simulated cards and checks three things for each: the
// result, the step records written, and the state left on the card. The list below is the full run
// of records in order, so a start that stops early must have logged exactly a prefix of it. Each
// case describes a card through the environment, starts it with standard error captured, then
// looks at the card and removes it. Release faults are added where a release would be wrong,
// because a refused release ends the process.
const std::vector<std::string> kAllRecords = {
    "Getting reference to device",
    "Checking if device is ready",
    "Acquiring lock on device",
    "Subscribing to output vertical events",
    "Setting reference to external",
    "Checking if device can do LTC in on ref port",
    "Setting LTC input enable",
};

// A step is logged before it is tried, so the failing step's own record counts: a refused claim
// gives records(3), ending with the lock record.
std::vector<std::string> records(size_t first_n) {
  return {kAllRecords.begin(), kAllRecords.begin() + static_cast<long>(first_n)};
}

// The messages of the renderer's info records in captured standard error.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = " INFO  morvane_aja_server::renderer > ";
    // A foreign line is reported as a failure but kept out of the list, so the comparison that
    // follows still shows the renderer's messages alone.
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

class CardStartupTest : public ::testing::Test {
 protected:
  // Set up once for the suite at info level; the step records are info records and would not show
  // at a stricter level.
  static void SetUpTestSuite() { log::init("info", false, nullptr, nullptr); }
  void TearDown() override {
    sim::remove_card(name_);
    unsetenv("MORVANE_SIMCARD");
  }
  void describe(std::string_view model) {
    setenv("MORVANE_SIMCARD", sim::simcard_env(name_, model).c_str(), 1);
    // Several cases run in one process, so calls counted for an earlier card must not carry over
    // to this one.
    sim::reset_fault_counters();
  }
  Result<CardStartup, Error> start(uint32_t index, std::vector<std::string>* logged) {
    // The capture covers the start alone, which keeps output from the rest of the test out of the
    // parsed records.
    testing::internal::CaptureStderr();
    auto result = start_card(index);
    *logged = messages(testing::internal::GetCapturedStderr());
    return result;
  }

  std::string name_ = sim::unique_shm_name("startuptest");
};

// One way for start-up to fail: the card as the model text describes it, the index asked for, and
// what must come back.
struct FailureCase {
  const char* model;
  uint32_t index;
  Error error;
  size_t records;       // how many of kAllRecords were written
  bool claim_left;      // whether the card is still claimed (by someone else) afterwards
};

TEST_F(CardStartupTest, EveryFailureMapsToItsErrorAndGivesTheCardBack) {
  // Release calls fail wherever a case must not make one: reaching the end
  // without the process ending shows that none was made.
  const FailureCase cases[] = {
      {"", 1, Error::NoSuchDevice, 1, false},
      {"fail=GetDeviceAtIndex", 0, Error::NoSuchDevice, 1, false},
      {"ready=0\nfail=ReleaseStreamForApplication", 0, Error::DeviceNotReady, 2, false},
      {"fail=IsDeviceReady,ReleaseStreamForApplication", 0, Error::DeviceNotReady, 2, false},
      {"claimed_by=ABCD\nfail=ReleaseStreamForApplication", 0, Error::DeviceBusy, 3, true},
      {"fail=AcquireStreamForApplication", 0, Error::DeviceBusy, 3, false},
      {"fail=SubscribeOutputVerticalEvent", 0, Error::ConfigurationError, 4, false},
      {"fail=SetReference", 0, Error::ConfigurationError, 5, false},
      {"fail=SetLTCInputEnable", 0, Error::ConfigurationError, 7, false},
  };
  for (const auto& c : cases) {
    describe(c.model);
    std::vector<std::string> logged;
    auto result = start(c.index, &logged);
    ASSERT_FALSE(result.ok()) << c.model;
    EXPECT_EQ(result.error(), c.error) << c.model;
    EXPECT_EQ(logged, records(c.records)) << c.model;
    // The two kinds of NoSuchDevice case are left out, since start-up never got hold of a card
    // there.
    if (c.index == 0 && std::string_view(c.model) != "fail=GetDeviceAtIndex") {
      auto view = sim::CardView::open(name_);
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->claim().held, c.claim_left) << c.model;
      // Nothing but the claim is undone: the subscription stays.
      if (c.records >= 5) {
        // Five records mean that the step after subscribing was reached, so subscribing had
        // succeeded. With four it was subscribing itself that failed.
        EXPECT_TRUE(view->channel(0).subscribed) << c.model;
      }
    }
    // The next case uses the same name, so the old card must go for the new model to take effect.
    sim::remove_card(name_);
  }
}

TEST_F(CardStartupTest, DefaultCardIsClaimedGenlockedWithLtcEnabled) {
  describe("");
  std::vector<std::string> logged;
  auto result = start(0, &logged);
  ASSERT_TRUE(result.ok()) << static_cast<int>(result.error());
  EXPECT_EQ(logged, kAllRecords);
  const CardStartup& s = *result;
  ASSERT_NE(s.card.card, nullptr);
  EXPECT_TRUE(s.card.card->locked());
  EXPECT_EQ(s.card.card->app_id(), APP_SIGNATURE);
  EXPECT_EQ(s.card.device_id, CNTV2Card_GetDeviceID(s.card.card->card()));
  EXPECT_EQ(s.num_ltc_inputs, 1u);

  auto view = sim::CardView::open(name_);
  const sim::Claim claim = view->claim();
  EXPECT_TRUE(claim.held);
  EXPECT_EQ(claim.app_code, APP_SIGNATURE);
  EXPECT_EQ(claim.pid, getpid());
  EXPECT_EQ(view->reference(), NTV2_REFERENCE_EXTERNAL);
  EXPECT_TRUE(view->ltc_input_enabled());
  EXPECT_TRUE(view->channel(0).subscribed);

  // Overwriting the result destroys the CardStartup in it, and its handle releases the claim. The
  // view stays open and reads the claim again, unlike the copy taken above.
  result = Result<CardStartup, Error>(failure(Error::InternalError));  // drops the handle
  EXPECT_FALSE(view->claim().held);
}

// A card on which start-up succeeds but stops short of enabling the LTC input, with the number of
// records expected by then.
struct LtcCase {
  const char* model;
  size_t records;
  uint32_t inputs;
  bool enabled;
};

// With one input, start-up asks about the reference port (six records) and goes on to enable only
// if the card can do it. With none or two it stops at five, without asking.
TEST_F(CardStartupTest, LtcStepsDependOnTheInputs) {
  const LtcCase cases[] = {
      {"ltc_on_ref=0", 6, 1, false},
      {"ltc_inputs=2", 5, 2, false},
      {"ltc_inputs=0", 5, 0, false},
  };
  for (const auto& c : cases) {
    describe(c.model);
    std::vector<std::string> logged;
    {
      // The inner block ends the result's life, and with it the claim, before the card is removed;
      // the records are kept outside for the check after it.
      auto result = start(0, &logged);
      ASSERT_TRUE(result.ok()) << c.model;
      EXPECT_EQ(result->num_ltc_inputs, c.inputs) << c.model;
      EXPECT_EQ(sim::CardView::open(name_)->ltc_input_enabled(), c.enabled) << c.model;
    }
    EXPECT_EQ(logged, records(c.records)) << c.model;
    sim::remove_card(name_);
  }
}

TEST_F(CardStartupTest, RefusedReleaseOnAFailurePathEndsTheProcess) {
  // The claim succeeds, the reference is refused, and then the release on the way out is refused
  // too. The description is set before the death test so that its child process inherits it.
  describe("fail=SetReference,ReleaseStreamForApplication");
  EXPECT_DEATH((void)start_card(0), "Failed to release lock on card");
}

}  // namespace
}  // namespace morvane::card
