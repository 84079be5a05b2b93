// The simulated card through the device adapter, checked with the inspection
// API: discovery and model, claims across processes, fault injection, frame
// timing, LTC, routing, DMA and what an SDI output carries.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"
#include "morvane/wrapper/ntv2_adapter.h"
#include "shared.hpp"

namespace morvane::sim {
namespace {

// Each test has its own card name and removes its card at the end.
class SimCard : public ::testing::Test {
 protected:
  void SetUp() override { use(""); }
  // Handles go before the shared memory behind them, and the variable is cleared so that a later
  // test does not pick up this card.
  void TearDown() override {
    for (auto* c : cards_) delete_CNTV2Card(c);
    remove_card(name_);
    unsetenv("MORVANE_SIMCARD");
  }
  // Describes this test's card in the environment, with `extra` as further model keys. The name is
  // made once, so later calls in a test describe the same card. The fault counters restart, so a
  // fault such as `@2` counts from this call.
  void use(std::string_view extra) {
    if (name_.empty()) name_ = unique_shm_name("simtest");
    setenv("MORVANE_SIMCARD", simcard_env(name_, extra).c_str(), 1);
    reset_fault_counters();
  }
  // Keeps the handle for TearDown to delete. A null result is passed on but not kept, so a test
  // can ask for an index with no card.
  CNTV2Card* open(uint32_t index = 0) {
    CNTV2Card* c = CNTV2DeviceScanner_GetDeviceAtIndex(index);
    if (c) cards_.push_back(c);
    return c;
  }
  std::unique_ptr<CardView> view() { return CardView::open(name_); }

  // Runs `body` in a child process; its result is the child's exit status.
  static int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    // _exit() runs no destructors, exit handlers or TearDown in the child, so whatever `body` left
    // open or claimed stays as a sudden death would leave it.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child that a signal ended; the bodies in these tests return 0 or 1, so it
    // cannot be mistaken for their answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  // Empty until the first use(), which SetUp makes.
  std::string name_;
  // Owned handles; a test that deletes one itself must also take it out of here.
  std::vector<CNTV2Card*> cards_;
};

TEST_F(SimCard, DefaultIsOneCardWithTheStatedModel) {
  EXPECT_EQ(CNTV2DeviceScanner_GetDeviceAtIndex(1), nullptr);
  CNTV2Card* card = open();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(CNTV2Card_IsDeviceReady(card));
  const NTV2DeviceID id = CNTV2Card_GetDeviceID(card);
  EXPECT_EQ(NTV2Device_GetNumFrameStores(id), 4);
  EXPECT_EQ(id, 0x10478300u) << "the device library's id of a model with these features";
  EXPECT_EQ(NTV2Device_GetNumVideoOutputs(id), 5);
  EXPECT_TRUE(NTV2Device_HasBiDirectionalSDI(id));
  EXPECT_EQ(NTV2Device_GetNumLTCInputs(id), 1);
  EXPECT_TRUE(NTV2Device_CanDoLTCInOnRefPort(id));
  for (uint32_t f : {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 23, 24, 25, 28, 29, 30}) {
    EXPECT_TRUE(NTV2Device_CanDoVideoFormat(id, f)) << f;
  }
  // 4 lies in a gap of the list above: support goes by the listed numbers, not by a range.
  EXPECT_FALSE(NTV2Device_CanDoVideoFormat(id, 4));
  EXPECT_EQ(NTV2Device_GetNumFrameStores(id + 1), 0) << "an unknown id has no features";
}

TEST_F(SimCard, ModelKeysAndPerCardOverrides) {
  // Newlines and semicolons both separate keys. A `card1.` prefix changes that card alone: b has
  // two LTC inputs and is not ready, while a stays ready.
  use("cards=2\nframe_stores=2;sdi_outputs=3\nbidi=0\nformats=10,11\ncard1.ltc_inputs=2\ncard1.ready=0");
  CNTV2Card* a = open(0);
  CNTV2Card* b = open(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(open(2), nullptr);
  const NTV2DeviceID ia = CNTV2Card_GetDeviceID(a), ib = CNTV2Card_GetDeviceID(b);
  EXPECT_EQ(NTV2Device_GetNumFrameStores(ia), 2);
  EXPECT_EQ(NTV2Device_GetNumVideoOutputs(ia), 3);
  EXPECT_FALSE(NTV2Device_HasBiDirectionalSDI(ia));
  EXPECT_TRUE(NTV2Device_CanDoVideoFormat(ia, 10));
  EXPECT_FALSE(NTV2Device_CanDoVideoFormat(ia, 1));
  EXPECT_FALSE(CNTV2Card_SetVideoFormat(a, 1, false, false, 0)) << "format the model lacks";
  EXPECT_EQ(NTV2Device_GetNumLTCInputs(ib), 2);
  EXPECT_TRUE(CNTV2Card_IsDeviceReady(a));
  EXPECT_FALSE(CNTV2Card_IsDeviceReady(b));
}

TEST_F(SimCard, BadDescriptionNamesNoCard) {
  use("frame_stores=many");
  // Capture has to start before the scan, because the scan itself reports the bad description on
  // stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(CNTV2DeviceScanner_GetDeviceAtIndex(0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MORVANE_SIMCARD"), std::string::npos);
}

TEST_F(SimCard, ModelFromFile) {
  const std::string path = "/tmp/" + name_ + ".model";
  FILE* f = std::fopen(path.c_str(), "w");
  // The variable will hold just a path, so the file has to carry the shared memory name itself;
  // with name_ in it, TearDown removes the right card.
  std::fprintf(f, "# a small card\nshm=%s\nframe_stores=1\n", name_.c_str());
  std::fclose(f);
  setenv("MORVANE_SIMCARD", path.c_str(), 1);
  CNTV2Card* card = open();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(NTV2Device_GetNumFrameStores(CNTV2Card_GetDeviceID(card)), 1);
  std::remove(path.c_str());
}

TEST_F(SimCard, ClaimsAcrossProcesses) {
  CNTV2Card* card = open();
  ASSERT_TRUE(CNTV2Card_AcquireStreamForApplication(card, 0x41424344, getpid()));
  // Runs in the child, where getpid() gives the child's own pid: the same application code from
  // another process. It returns 0 if the claim went through and 1 if it was refused.
  auto other_claims = [] {
    CNTV2Card* c = CNTV2DeviceScanner_GetDeviceAtIndex(0);
    const bool ok = c && CNTV2Card_AcquireStreamForApplication(c, 0x41424344, getpid());
    delete_CNTV2Card(c);
    return ok ? 0 : 1;
  };
  EXPECT_EQ(in_child(other_claims), 1) << "a live claim blocks another process";
  // The pid must match as well as the code: with the right code and a neighbouring pid the claim
  // stays.
  EXPECT_FALSE(CNTV2Card_ReleaseStreamForApplication(card, 0x41424344, getpid() + 1));
  ASSERT_TRUE(CNTV2Card_ReleaseStreamForApplication(card, 0x41424344, getpid()));
  EXPECT_FALSE(view()->claim().held);

  // A claim whose process has died can be taken.
  EXPECT_EQ(in_child([] {
              CNTV2Card* c = CNTV2DeviceScanner_GetDeviceAtIndex(0);
              return c && CNTV2Card_AcquireStreamForApplication(c, 7, getpid()) ? 0 : 1;  // exits holding it
            }),
            0);
  const Claim dead = view()->claim();
  // A holder's death does not clear the claim by itself: it still reads as held, with the holder
  // shown as dead, until the next application takes it without any release.
  EXPECT_TRUE(dead.held);
  EXPECT_FALSE(dead.holder_alive);
  EXPECT_TRUE(CNTV2Card_AcquireStreamForApplication(card, 9, getpid()));
  EXPECT_EQ(view()->claim().app_code, 9u);
}

TEST_F(SimCard, ClaimedByAnotherApplicationInTheModel) {
  use("claimed_by=ABCD");
  CNTV2Card* card = open();
  EXPECT_FALSE(CNTV2Card_AcquireStreamForApplication(card, 1, getpid()));
  // The four letters are packed with the first in the highest byte: A, B, C, D are 0x41, 0x42,
  // 0x43, 0x44, which gives 0x41424344.
  EXPECT_EQ(view()->claim().app_code, 0x41424344u);
}

TEST_F(SimCard, CleanStateAfterEveryUserHasDied) {
  // This process has not opened the card yet, so the child is its only user and the child's exit
  // leaves none.
  EXPECT_EQ(in_child([] {
              CNTV2Card* c = CNTV2DeviceScanner_GetDeviceAtIndex(0);
              CNTV2Card_AcquireStreamForApplication(c, 5, getpid());
              CNTV2Card_SetReference(c, NTV2_REFERENCE_EXTERNAL);
              CNTV2Card_Connect(c, sdi_output_input_xpt(0, false), csc_output_xpt(0, false, false), false);
              return 0;  // dies without closing anything
            }),
            0);
  CNTV2Card* card = open();
  ASSERT_NE(card, nullptr);
  auto v = view();
  // One check for each change the child made: the claim, the reference and the route into SDI
  // output 0.
  EXPECT_FALSE(v->claim().held);
  EXPECT_EQ(v->reference(), NTV2_REFERENCE_FREERUN);
  EXPECT_EQ(v->sdi_output(0).source, kNoSource);
}

// Leaves a card file as a creator that died half-way, or a program of
// another layout, would have left it.
void plant_stale_file(const std::string& name, bool with_magic, int32_t creator) {
  const int fd = shm_open(shm_path(name, 0).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Only the header's size, so the file is too short to hold any frames; the test then sets output
  // frame 15 to see that a full card has taken its place.
  ASSERT_EQ(ftruncate(fd, kHeaderBytes), 0);
  void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* h = static_cast<ShmHeader*>(p);
  h->creator_pid.store(creator);
  // Differs from the current layout version in both variants. With the magic the file passes for a
  // finished card of another layout; without it, for one whose creator stopped before the end.
  h->version = kLayoutVersion + 7;
  if (with_magic) h->magic.store(kMagic);
  // The shared memory object outlives the mapping and the descriptor, so the planted header is
  // there for the next scan to find.
  munmap(p, kHeaderBytes);
  close(fd);
}

TEST_F(SimCard, StaleOrForeignFilesAreReplaced) {
  const int32_t dead = [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Reaping the child matters: until then it is a zombie, and its pid still answers to kill(pid,
    // 0) like that of a living process.
    waitpid(pid, nullptr, 0);
    return static_cast<int32_t>(pid);
  }();
  for (bool with_magic : {false, true}) {
    plant_stale_file(name_, with_magic, dead);
    CNTV2Card* card = open();
    ASSERT_NE(card, nullptr) << "magic " << with_magic;
    EXPECT_TRUE(CNTV2Card_SetOutputFrame(card, 0, 15)) << "a full-size card again";
    EXPECT_FALSE(view()->claim().held);
    // Deleted and dropped from cards_ together, or TearDown would delete it a second time. The
    // card file goes too, so the next pass plants its header in a fresh file.
    delete_CNTV2Card(card);
    cards_.pop_back();
    remove_card(name_);
  }
}

// A fault description for use() and what SetReference must then return, call by call.
struct FaultCase {
  const char* fail;
  std::vector<bool> results;  // successive SetReference calls
};

TEST_F(SimCard, FaultInjection) {
  // A bare name fails on every call, `@2` from the second call on, and `@2-2` on the second alone,
  // so the third succeeds again. A comma adds another function with its own range:
  // `Connect,SetReference@1-2` lets the third SetReference through. A fault on SetMode leaves
  // SetReference alone.
  const FaultCase cases[] = {
      {"fail=SetReference", {false, false, false}},
      {"fail=SetReference@2", {true, false, false}},
      {"fail=SetReference@2-2", {true, false, true}},
      {"fail=Connect,SetReference@1-2", {false, false, true}},
      {"fail=SetMode", {true, true, true}},
  };
  for (const auto& c : cases) {
    use(c.fail);
    CNTV2Card* card = open();
    ASSERT_NE(card, nullptr) << c.fail;
    for (size_t i = 0; i < c.results.size(); ++i) {
      EXPECT_EQ(CNTV2Card_SetReference(card, NTV2_REFERENCE_EXTERNAL), c.results[i]) << c.fail << " call " << i + 1;
    }
  }
  use("fail=DMAWriteFrame@2");
  CNTV2Card* card = open();
  const uint32_t word = 0;
  EXPECT_TRUE(CNTV2Card_DMAWriteFrame(card, 0, &word, 4));
  EXPECT_FALSE(CNTV2Card_DMAWriteFrame(card, 0, &word, 4));
  // The scan can fail too. The many opens made earlier in this test do not count, since use()
  // restarts the counters: the first open succeeds and the second gets null.
  use("fail=GetDeviceAtIndex@2");
  EXPECT_NE(open(), nullptr);
  EXPECT_EQ(open(), nullptr);
}

// Configures channel 0 the way channel set-up does, in `format`.
void set_up_channel(CNTV2Card* card, NTV2VideoFormat format, NTV2RegisterWriteMode mode) {
  // The mode decides when a later SetOutputFrame takes effect: at once with IMMEDIATE, at the next
  // frame boundary with SYNCTOFRAME.
  ASSERT_TRUE(CNTV2Card_SetRegisterWriteMode(card, 0, mode));
  ASSERT_TRUE(CNTV2Card_SetVideoFormat(card, format, false, false, 0));
  // Four bytes a pixel, so a 1920 x 1080 frame is 8,294,400 bytes, the size the DMA tests write.
  ASSERT_TRUE(CNTV2Card_SetFrameBufferFormat(card, 0, NTV2_FBF_ARGB));
  ASSERT_TRUE(CNTV2Card_SetMode(card, 0, NTV2_MODE_DISPLAY));
  ASSERT_TRUE(CNTV2Card_SetFrameBufferOrientation(card, 0, 0));
  ASSERT_TRUE(CNTV2Card_EnableChannel(card, 0));
}

TEST_F(SimCard, OutputFrameSwitchesAtTheNextFrameBoundary) {
  CNTV2Card* card = open();
  auto v = view();
  set_up_channel(card, NTV2_FORMAT_1080p_2500, NTV2_REGWRITE_IMMEDIATE);
  ASSERT_TRUE(CNTV2Card_SetOutputFrame(card, 0, 1));
  EXPECT_EQ(v->effective_output_frame(0), 1u) << "immediate writes land at once";

  ASSERT_TRUE(CNTV2Card_SetRegisterWriteMode(card, 0, NTV2_REGWRITE_SYNCTOFRAME));
  // Taken before the write, so the boundary that the write picks must lie after it.
  const uint64_t before = CardView::now_ns();
  ASSERT_TRUE(CNTV2Card_SetOutputFrame(card, 0, 3));
  const ChannelState s = v->channel(0);
  // Read after the snapshot `s`. If the clock is still short of the boundary now, it was so when
  // the snapshot was taken, and the old frame must show with the new one pending. On a slow run
  // the boundary may have passed already, and these checks are left out.
  const uint64_t read_at = CardView::now_ns();
  const uint64_t period = v->frame_period_ns(0);
  // 25 frames per second: 1,000,000,000 / 25 = 40,000,000 ns.
  EXPECT_EQ(period, 40'000'000u);
  if (read_at < s.pending_at_ns) {
    EXPECT_EQ(s.output_frame, 1u) << "not before the boundary";
    ASSERT_TRUE(s.pending_frame.has_value());
    EXPECT_EQ(*s.pending_frame, 3u);
  }
  // The switch lands exactly on a frame boundary within one period.
  EXPECT_GT(s.pending_at_ns, before);
  EXPECT_LE(s.pending_at_ns, before + period + 1);
  // Asked from one nanosecond earlier, the next boundary must be the switch time itself, which
  // shows that it sits on the frame grid and not merely within a period.
  EXPECT_EQ(v->next_frame_boundary(0, s.pending_at_ns - 1), s.pending_at_ns);
  while (CardView::now_ns() < s.pending_at_ns) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(v->effective_output_frame(0), 3u);
  // Frame memory has slots 0 to 15, and the default card has frame stores 0 to 3, so 16 and 4 are
  // the first values past each end.
  EXPECT_FALSE(CNTV2Card_SetOutputFrame(card, 0, 16)) << "outside frame memory";
  EXPECT_FALSE(CNTV2Card_SetOutputFrame(card, 4, 0)) << "no such frame store";
}

TEST_F(SimCard, FieldWaitsEndAtTheAskedField) {
  CNTV2Card* card = open();
  auto v = view();
  set_up_channel(card, NTV2_FORMAT_1080i_5000, NTV2_REGWRITE_SYNCTOFRAME);
  const uint64_t period = v->frame_period_ns(0);
  // Field 0, then 1, then 0 again covers the wait in both directions, from one field to the other
  // and back.
  for (NTV2FieldID field : {NTV2_FIELD0, NTV2_FIELD1, NTV2_FIELD0}) {
    const uint64_t before = CardView::now_ns();
    const uint64_t frame_start = v->next_frame_boundary(0, before);
    // Field 0 starts on the frame boundary, field 1 half a period before the next one. With a 40
    // ms period and the next frame 15 ms away, field 1 began 5 ms ago, so the line below moves the
    // expected time on by a period, to 35 ms ahead.
    uint64_t expected = field == NTV2_FIELD0 ? frame_start : frame_start - period / 2;
    if (expected <= before) expected += period;
    ASSERT_TRUE(CNTV2Card_WaitForOutputFieldID(card, 0, field));
    const uint64_t after = CardView::now_ns();
    EXPECT_GE(after, expected) << "field " << field;
    // The lower bound is exact, because a wait must not end early; the upper one leaves a full
    // second for a thread that is woken late.
    EXPECT_LT(after, expected + 1'000'000'000u) << "field " << field;
  }
}

TEST_F(SimCard, FailedFieldWaitsStillTakeTheDriverTimeout) {
  // The timecode thread ignores the wait's result: a failure that returned at
  // once would make it spin.
  use("frame_stores=1\nfail=WaitForOutputFieldID@2");
  CNTV2Card* card = open();
  // Uses up the one call that succeeds; the fault covers the calls from the second on.
  ASSERT_TRUE(CNTV2Card_WaitForOutputFieldID(card, 0, NTV2_FIELD0));
  struct Case {
    NTV2Channel channel;
    NTV2FieldID field;
  };
  // The first case has a valid channel and fails by the injected fault alone; channels 1 and 7
  // also lie beyond the model's single frame store.
  for (const Case c : {Case{0, NTV2_FIELD0}, Case{1, NTV2_FIELD0}, Case{7, NTV2_FIELD1}}) {
    const uint64_t before = CardView::now_ns();
    EXPECT_FALSE(CNTV2Card_WaitForOutputFieldID(card, c.channel, c.field)) << c.channel;
    // 50,000,000 ns is 50 ms, the least time a failed wait has to take.
    EXPECT_GE(CardView::now_ns(), before + 50'000'000u) << c.channel;
  }
}

// The control, render and timecode threads use one card at once.
TEST_F(SimCard, ThreeThreadsShareOneCard) {
  CNTV2Card* card = open();
  set_up_channel(card, NTV2_FORMAT_1080p_5000_A, NTV2_REGWRITE_SYNCTOFRAME);
  ASSERT_TRUE(CNTV2Card_SetLTCInputEnable(card, true));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Called from all three threads, hence the atomic counter; the total is judged once, after both
  // joins.
  auto check = [&failures](bool ok) { failures += ok ? 0 : 1; };

  std::thread control([&] {
    for (uint32_t i = 0; !done; ++i) {
      // Cycles through channels 1, 2, 3 and leaves channel 0 to the render thread and the field
      // waits. The format changes on every step, so each channel meets both: channel 1 gets
      // 1080p25 at i = 0 and 1080i59.94 at i = 3.
      const NTV2Channel ch = 1 + i % 3;
      check(CNTV2Card_SetVideoFormat(card, i % 2 ? NTV2_FORMAT_1080i_5994 : NTV2_FORMAT_1080p_2500, false, false, ch));
      check(CNTV2Card_SetSDIOutputStandard(card, static_cast<uint16_t>(ch), NTV2_STANDARD_1080));
      check(CNTV2Card_Connect(card, CNTV2SignalRouter_GetCSCInputXptFromChannel(ch, false),
                              CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(ch, true, false), false));
    }
  });
  std::thread render([&] {
    std::vector<uint32_t> frame(1920 * 64);
    for (uint32_t i = 0; !done; ++i) {
      std::fill(frame.begin(), frame.end(), i);
      // Writes one of frames 0 and 1 and then shows it, so the two take turns; 1920 x 64 words are
      // 491,520 bytes, part of a frame.
      check(CNTV2Card_DMAWriteFrame(card, i % 2, frame.data(), frame.size() * 4));
      check(CNTV2Card_SetOutputFrame(card, 0, i % 2));
    }
  });
  // These waits set the length of the run: the other two threads loop freely until five field
  // waits are over.
  for (int pass = 0; pass < 5; ++pass) {
    (void)CNTV2Card_GetReference(card);
    check(CNTV2Card_WaitForOutputFieldID(card, 0, NTV2_FIELD0));
    RP188_STRUCT r{};
    check(CNTV2Card_LTCInputPresent(card, 0) && CNTV2Card_ReadAnalogLTCInput(card, &r, 0));
  }
  // Has to come before the joins, since both loops end only on this flag.
  done = true;
  control.join();
  render.join();
  EXPECT_EQ(failures, 0);
  // The render thread shows only frames 0 and 1, so a higher number would mean that another
  // thread's writes had reached channel 0.
  EXPECT_LE(view()->effective_output_frame(0), 1u);
}

// Frames counted since midnight, from BCD words.
uint64_t decode_frames(const RP188_STRUCT& r, uint32_t fps) {
  // Units and tens are separate digits: frames and seconds in Low, minutes and hours in High. Low
  // 0x00010102 with High 0x00010001 gives 12 frames, 1 s, 1 min and 1 h, which at 25 fps is 3661 x
  // 25 + 12 = 91537. The two-bit mask on the frame tens leaves out bit 10, the drop-frame flag.
  const uint32_t ff = (r.Low & 0xF) + 10 * ((r.Low >> 8) & 0x3);
  const uint32_t ss = ((r.Low >> 16) & 0xF) + 10 * ((r.Low >> 24) & 0x7);
  const uint32_t mm = (r.High & 0xF) + 10 * ((r.High >> 8) & 0x7);
  const uint32_t hh = ((r.High >> 16) & 0xF) + 10 * ((r.High >> 24) & 0x3);
  EXPECT_LT(ff, fps);
  EXPECT_LT(ss, 60u);
  EXPECT_LT(mm, 60u);
  EXPECT_LT(hh, 24u);
  // A plain count for whole frame rates; it makes no correction for numbers skipped in drop-frame
  // timecode.
  return ((uint64_t{hh} * 60 + mm) * 60 + ss) * fps + ff;
}

TEST_F(SimCard, LtcCountsTimecodeWhilePresent) {
  CNTV2Card* card = open();
  RP188_STRUCT r{};
  EXPECT_FALSE(CNTV2Card_LTCInputPresent(card, 0)) << "on the reference port it needs enabling";
  ASSERT_TRUE(CNTV2Card_SetLTCInputEnable(card, true));
  ASSERT_TRUE(CNTV2Card_LTCInputPresent(card, 0));
  EXPECT_FALSE(CNTV2Card_LTCInputPresent(card, 1));
  ASSERT_TRUE(CNTV2Card_ReadAnalogLTCInput(card, &r, 0));
  // Elapsed time is measured, not assumed to be 200 ms, so a long stall raises the upper bound
  // along with the timecode. After 0.21 s the count may have grown by 5 + 2 = 7 frames at most,
  // and it must have grown by 4.
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t first = decode_frames(r, 25);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(CNTV2Card_ReadAnalogLTCInput(card, &r, 0));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t second = decode_frames(r, 25);
  EXPECT_GE(second, first + 4) << "25 frames per second for at least 0.2 s";
  EXPECT_LE(second, first + static_cast<uint64_t>(elapsed * 25) + 2);
  EXPECT_FALSE(CNTV2Card_ReadAnalogLTCInput(card, &r, 1)) << "no such input";

  // Changed through the inspection view while the card is open: the handle has to see it on its
  // next call, for the presence check and the read alike.
  view()->set_ltc_present(0, false);
  EXPECT_FALSE(CNTV2Card_LTCInputPresent(card, 0));
  EXPECT_FALSE(CNTV2Card_ReadAnalogLTCInput(card, &r, 0));
}

TEST(Timecode, EncodesSmpteBcd) {
  struct Case {
    uint64_t frames;
    uint32_t num, den;
    uint32_t low, high;
  };
  // Drop-frame timecode skips numbers 00 and 01 at each minute except every tenth. Frame 1800 at
  // 30000/1001 is therefore 00:01:00;02, with Low 0x402 made of the flag 0x400 and frame 2. Ten
  // minutes hold 1800 + 9 x 1798 = 17982 frames, so that count lands on 00:10:00;00. At 24 fps a
  // day is 2,073,600 frames, which brings the timecode back to zero.
  const Case cases[] = {
      {0, 25, 1, 0, 0},
      {25 * 3600 + 25 * 61 + 12, 25, 1, 0x0001'0102, 0x0001'0001},       // 01:01:01:12
      {24 * 60 * 60 * 24, 24, 1, 0, 0},                                  // wraps at 24 hours
      {1800, 30000, 1001, 0x0000'0402, 0x0000'0001},                     // 00:01:00;02 drop frame
      {17982, 30000, 1001, 0x0000'0400, 0x0000'0100},                    // 00:10:00;00
      {59, 30, 1, 0x0001'0209, 0},                                       // 00:00:01:29
  };
  for (const auto& c : cases) {
    const Rp188 r = encode_timecode(c.frames, c.num, c.den);
    EXPECT_EQ(r.low, c.low) << c.frames << " at " << c.num << "/" << c.den;
    EXPECT_EQ(r.high, c.high) << c.frames << " at " << c.num << "/" << c.den;
  }
}

TEST(Routing, LookUpsAndInvalidValues) {
  EXPECT_EQ(CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(0, true, false),
            output_xpt(OutputXptKind::FrameBufferRgb, 0));
  // With the RGB argument false and the last one true the look-up gives the 425 variant of the YUV
  // output.
  EXPECT_EQ(CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(3, false, true),
            output_xpt(OutputXptKind::FrameBufferYuv425, 3));
  // For the colour space converter the first flag picks key or video, on the input side and the
  // output side alike.
  EXPECT_EQ(CNTV2SignalRouter_GetCSCInputXptFromChannel(1, false), input_xpt(InputXptKind::CscVideoInput, 1));
  EXPECT_EQ(CNTV2SignalRouter_GetCSCInputXptFromChannel(1, true), input_xpt(InputXptKind::CscKeyInput, 1));
  EXPECT_EQ(CNTV2SignalRouter_GetCSCOutputXptFromChannel(0, false, false), output_xpt(OutputXptKind::CscVideoYuv, 0));
  EXPECT_EQ(CNTV2SignalRouter_GetCSCOutputXptFromChannel(0, true, false), output_xpt(OutputXptKind::CscKeyYuv, 0));
  EXPECT_EQ(CNTV2SignalRouter_GetSDIOutputInputXpt(2, false), input_xpt(InputXptKind::SdiOutInput, 2));
  EXPECT_EQ(CNTV2SignalRouter_GetSDIOutputInputXpt(2, true), input_xpt(InputXptKind::SdiOutDs2Input, 2));
  // Out-of-range channels give the INVALID constants, which Connect refuses even when validation
  // is off.
  for (NTV2Channel ch : {8u, 100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(ch, true, false), NTV2_OUTPUT_CROSSPOINT_INVALID);
    EXPECT_EQ(CNTV2SignalRouter_GetCSCInputXptFromChannel(ch, false), NTV2_INPUT_CROSSPOINT_INVALID);
    EXPECT_EQ(CNTV2SignalRouter_GetCSCOutputXptFromChannel(ch, true, false), NTV2_OUTPUT_CROSSPOINT_INVALID);
    EXPECT_EQ(CNTV2SignalRouter_GetSDIOutputInputXpt(ch, false), NTV2_INPUT_CROSSPOINT_INVALID);
  }
  // This list and the next split the sixteen formats of the default model into two standards,
  // eight each; numbers outside them have no standard.
  for (NTV2VideoFormat f : {1u, 2u, 3u, 6u, 7u, 28u, 29u, 30u}) EXPECT_EQ(_GetNTV2StandardFromVideoFormat(f), NTV2_STANDARD_1080);
  for (NTV2VideoFormat f : {8u, 9u, 10u, 11u, 12u, 23u, 24u, 25u}) EXPECT_EQ(_GetNTV2StandardFromVideoFormat(f), NTV2_STANDARD_1080p);
  for (NTV2VideoFormat f : {0u, 4u, 99u}) EXPECT_EQ(_GetNTV2StandardFromVideoFormat(f), NTV2_STANDARD_INVALID);
}

TEST_F(SimCard, ConnectValidatesWhenAsked) {
  CNTV2Card* card = open();
  const auto sdi0 = CNTV2SignalRouter_GetSDIOutputInputXpt(0, false);
  const auto fb_rgb = CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(0, true, false);
  const auto csc = CNTV2SignalRouter_GetCSCOutputXptFromChannel(0, false, false);
  EXPECT_TRUE(CNTV2Card_HasCanConnectROM(card));
  EXPECT_FALSE(CNTV2Card_Connect(card, NTV2_INPUT_CROSSPOINT_INVALID, csc, false));
  EXPECT_FALSE(CNTV2Card_Connect(card, sdi0, NTV2_OUTPUT_CROSSPOINT_INVALID, false));
  // The last argument asks for validation. The same pair goes through below without it, so the
  // refusal comes from the signal type and not from malformed numbers.
  EXPECT_FALSE(CNTV2Card_Connect(card, sdi0, fb_rgb, true)) << "SDI takes no RGB";
  EXPECT_FALSE(CNTV2Card_Connect(card, CNTV2SignalRouter_GetSDIOutputInputXpt(5, false), csc, true))
      << "the card has five SDI outputs";
  EXPECT_TRUE(CNTV2Card_Connect(card, sdi0, csc, true));
  EXPECT_EQ(view()->sdi_output(0).source, csc);
  EXPECT_TRUE(CNTV2Card_Connect(card, sdi0, fb_rgb, false)) << "without validation anything well-formed goes";
  // An input has one source: the second connection has replaced the converter that fed SDI output
  // 0.
  EXPECT_EQ(view()->route(sdi0), fb_rgb);
}

TEST_F(SimCard, DmaWritesAndLocks) {
  CNTV2Card* card = open();
  auto v = view();
  std::vector<uint32_t> buf(1920 * 1080, 0x11223344);
  EXPECT_TRUE(CNTV2Card_DMABufferLock(card, buf.data(), buf.size() * 4, true, false));
  EXPECT_EQ(v->locked_buffer_count(), 1u);
  EXPECT_TRUE(CNTV2Card_DMAWriteFrame(card, 15, buf.data(), buf.size() * 4));
  // Offset 8,294,396 is the last word of the 8,294,400 bytes written, and 15 is the last slot, so
  // this shows that the transfer ran to its end. The word 0x11223344 lies in memory lowest byte
  // first.
  EXPECT_EQ(v->read_frame(15, 8294396, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_FALSE(CNTV2Card_DMAWriteFrame(card, 16, buf.data(), 4)) << "frame outside frame memory";
  EXPECT_FALSE(CNTV2Card_DMAWriteFrame(card, 0, buf.data(), kFrameSlotBytes + 4)) << "longer than a frame";
  // An unlock must name the address and the size of the lock; the right address with 4 bytes
  // leaves the buffer locked.
  EXPECT_FALSE(CNTV2Card_DMABufferUnlock(card, buf.data(), 4)) << "not locked with that size";
  EXPECT_TRUE(CNTV2Card_DMABufferUnlock(card, buf.data(), buf.size() * 4));
  EXPECT_EQ(v->locked_buffer_count(), 0u);
  std::vector<uint32_t> other(16);
  // Two separate locks, so that UnlockAll has more than one to clear.
  EXPECT_TRUE(CNTV2Card_DMABufferLock(card, buf.data(), 64, true, false));
  EXPECT_TRUE(CNTV2Card_DMABufferLock(card, other.data(), 64, true, false));
  EXPECT_TRUE(CNTV2Card_DMABufferUnlockAll(card));
  EXPECT_EQ(v->locked_buffer_count(), 0u);
}

TEST(FormatDescriptor, GeometryOfEveryFormat) {
  for (NTV2VideoFormat f : {1u, 2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 23u, 24u, 25u, 28u, 29u, 30u}) {
    for (NTV2FrameBufferFormat fbf : {NTV2_FBF_ARGB, NTV2_FBF_RGBA}) {
      NTV2FormatDescriptor* d = new_NTV2FormatDescriptor3(f, fbf, NTV2_VANCMODE_OFF);
      EXPECT_EQ(NTV2FormatDescriptor_GetRasterWidth(d), 1920u);
      EXPECT_EQ(NTV2FormatDescriptor_GetFullRasterHeight(d), 1080u);
      // 1920 x 1080 x 4 bytes, for either byte order and for interlaced and progressive formats
      // alike.
      EXPECT_EQ(NTV2FormatDescriptor_GetTotalBytes(d), 8294400u);
      EXPECT_EQ(NTV2FormatDescriptor_GetVideoFormat(d), f);
      delete_NTV2FormatDescriptor(d);
    }
  }
  // An unknown format must report zero bytes, and delete must accept null.
  NTV2FormatDescriptor* bad = new_NTV2FormatDescriptor3(99, NTV2_FBF_ARGB, NTV2_VANCMODE_OFF);
  EXPECT_EQ(NTV2FormatDescriptor_GetTotalBytes(bad), 0u);
  delete_NTV2FormatDescriptor(bad);
  delete_NTV2FormatDescriptor(nullptr);
}

// Reads a PNG as three bytes a pixel, the layout of the card's pictures. The format is set between
// the two libpng calls, because PNG_IMAGE_SIZE and the conversion both depend on it. A failure at
// either step gives an empty Image, which then fails the caller's size or pixel comparison.
Image read_png(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  Image img;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return img;
  png.format = PNG_FORMAT_RGB;
  img.width = png.width;
  img.height = png.height;
  img.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.rgb.data(), 0, nullptr)) img = {};
  return img;
}

// Follows one frame from DMA to the outputs: frame store 0 feeds converter 0, whose video goes to
// SDI output 1 as the fill and whose key goes to SDI output 2.
TEST_F(SimCard, SdiOutputCarriesTheEffectiveFrameAfterDmaAndSwitch) {
  CNTV2Card* card = open();
  auto v = view();
  set_up_channel(card, NTV2_FORMAT_1080p_5000_A, NTV2_REGWRITE_SYNCTOFRAME);
  ASSERT_TRUE(CNTV2Card_Connect(card, CNTV2SignalRouter_GetCSCInputXptFromChannel(0, false),
                                CNTV2SignalRouter_GetFrameBufferOutputXptFromChannel(0, true, false), false));
  // The SDI connectors work in both directions, so an output has to be switched to transmit before
  // it carries a picture. Output 0 is left alone for the opposite case.
  ASSERT_TRUE(CNTV2Card_SetSDITransmitEnable(card, 1, true));
  ASSERT_TRUE(CNTV2Card_SetSDITransmitEnable(card, 2, true));
  ASSERT_TRUE(CNTV2Card_Connect(card, CNTV2SignalRouter_GetSDIOutputInputXpt(1, false),
                                CNTV2SignalRouter_GetCSCOutputXptFromChannel(0, false, false), true));
  ASSERT_TRUE(CNTV2Card_Connect(card, CNTV2SignalRouter_GetSDIOutputInputXpt(2, false),
                                CNTV2SignalRouter_GetCSCOutputXptFromChannel(0, true, false), true));
  EXPECT_FALSE(v->sdi_picture(0).ok) << "output 0 is still an input";

  // Left half red at alpha 255, right half blue at alpha 64, as ARGB bytes B, G, R, A.
  std::vector<uint8_t> frame(8294400);
  for (size_t px = 0; px < 1920 * 1080; ++px) {
    const bool left = px % 1920 < 960;
    uint8_t* p = &frame[px * 4];
    p[0] = left ? 0 : 200;
    p[1] = 10;
    p[2] = left ? 250 : 0;
    p[3] = left ? 255 : 64;
  }
  // The pixels go into frame 1 before it is selected, so the output never shows a frame that is
  // still being written.
  ASSERT_TRUE(CNTV2Card_DMAWriteFrame(card, 1, reinterpret_cast<const uint32_t*>(frame.data()), frame.size()));
  ASSERT_TRUE(CNTV2Card_SetOutputFrame(card, 0, 1));
  // The channel writes in step with frames, so the new frame is only pending here; the pictures
  // must not be read before the boundary has passed.
  const uint64_t lands = v->channel(0).pending_at_ns;
  while (CardView::now_ns() < lands) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const SdiPicture fill = v->sdi_picture(1);
  ASSERT_TRUE(fill.ok) << fill.error;
  EXPECT_FALSE(fill.is_key);
  EXPECT_EQ(fill.frame, 1u);
  ASSERT_EQ(fill.image.width, 1920u);
  ASSERT_EQ(fill.image.height, 1080u);
  const std::string path = "/tmp/" + name_ + ".png";
  std::string error;
  ASSERT_TRUE(write_png(fill.image, path, &error)) << error;
  const Image back = read_png(path);
  std::remove(path.c_str());
  ASSERT_EQ(back.rgb.size(), fill.image.rgb.size());
  auto rgb_at = [](const Image& img, size_t x, size_t y) {
    // Rows follow one another without padding: pixel (10, 500) starts at byte (500 x 1920 + 10) x
    // 3 = 2,880,030.
    const uint8_t* p = &img.rgb[(y * img.width + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Stored as B, G, R = 0, 10, 250, the left half comes out as R, G, B = 250, 10, 0. On the right
  // the colour keeps its full value although alpha is 64: the fill is not scaled by it.
  EXPECT_EQ(rgb_at(back, 10, 500), (std::vector<int>{250, 10, 0}));
  EXPECT_EQ(rgb_at(back, 1900, 1079), (std::vector<int>{0, 10, 200}));

  const SdiPicture key = v->sdi_picture(2);
  ASSERT_TRUE(key.ok) << key.error;
  EXPECT_TRUE(key.is_key);
  // The key carries alpha as grey, the same value in all three channels: 255 on the left, 64 on
  // the right.
  EXPECT_EQ(rgb_at(key.image, 10, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(rgb_at(key.image, 1000, 0), (std::vector<int>{64, 64, 64}));

  // The dump tool writes the same picture.
  const std::string tool_png = "/tmp/" + name_ + "-tool.png";
  // The tool is a separate process that finds the card by its shared memory name. Nothing has
  // changed the card since `fill` was taken, so the pixels must be identical.
  const std::string cmd = std::string(CARD_DUMP_PATH) + " --shm " + name_ + " --sdi 1 --out " + tool_png +
                          " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_png(tool_png).rgb, fill.image.rgb);
  std::remove(tool_png.c_str());
}

}  // namespace
}  // namespace morvane::sim
