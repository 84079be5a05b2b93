// A simulated card opened inside the test process through the device adapter,
// under a shared-memory name of its own, with channels configured for playout
// as channel set-up leaves them (1080p50, ARGB, synchronised to the frame).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "morvane/sim/device.hpp"
#include "morvane/sim/inspect.hpp"
#include "morvane/wrapper/ntv2_adapter.h"

namespace morvane::rt_test {

inline constexpr NTV2VideoFormat k1080p50 = NTV2_FORMAT_1080p_5000_A;
inline constexpr uint64_t kWidth = 1920;
inline constexpr uint64_t kHeight = 1080;
inline constexpr uint64_t kFrameBytes = kWidth * kHeight * 4;

class InProcessCard {
 public:
  // `extra`: further MORVANE_SIMCARD entries (fault injection, model).
  explicit InProcessCard(std::string_view extra = {})
      : shm_(sim::unique_shm_name("rt")) {
    const std::string env = sim::simcard_env(shm_, extra);
    setenv("MORVANE_SIMCARD", env.c_str(), 1);
    // Fault rules count calls per process; each card starts from the first.
    sim::reset_fault_counters();
    card_ = CNTV2DeviceScanner_GetDeviceAtIndex(0);
    view_ = sim::CardView::open(shm_, 0);
  }
  ~InProcessCard() {
    delete_CNTV2Card(card_);
    view_.reset();
    sim::remove_card(shm_);
  }
  InProcessCard(const InProcessCard&) = delete;
  InProcessCard& operator=(const InProcessCard&) = delete;

  bool ok() const { return card_ != nullptr && view_ != nullptr; }
  CNTV2Card* card() const { return card_; }
  // Gives the card object to its new owner (a CardHandle).
  CNTV2Card* release() { return std::exchange(card_, nullptr); }
  const sim::CardView& view() const { return *view_; }
  sim::CardView& view() { return *view_; }

  // What channel set-up does to a card channel's frame store.
  bool configure_channel(uint32_t ch) const {
    return CNTV2Card_SetRegisterWriteMode(card_, ch, NTV2_REGWRITE_SYNCTOFRAME) &&
           CNTV2Card_SetVideoFormat(card_, k1080p50, false, false, ch) &&
           CNTV2Card_SetFrameBufferFormat(card_, ch, NTV2_FBF_ARGB) &&
           CNTV2Card_SetMode(card_, ch, NTV2_MODE_DISPLAY) &&
           CNTV2Card_SetFrameBufferOrientation(card_, ch, NTV2_FRAMEBUFFER_ORIENTATION_TOPDOWN) &&
           CNTV2Card_EnableChannel(card_, ch);
  }

  // Fills a whole frame slot with one byte, so that a later write shows.
  void fill_frame(uint32_t frame, uint8_t byte) {
    const std::string bytes(kFrameBytes, static_cast<char>(byte));
    ASSERT_TRUE(view_->write_frame(frame, 0, bytes.data(), bytes.size()));
  }
  // The BGRA bytes of pixel (x, y) of frame slot `frame`.
  std::vector<uint8_t> pixel(uint32_t frame, uint64_t x, uint64_t y) const {
    return view_->read_frame(frame, (y * kWidth + x) * 4, 4);
  }

 private:
  std::string shm_;
  CNTV2Card* card_ = nullptr;
  std::unique_ptr<sim::CardView> view_;
};

// The frame switch a channel waits for, or the one in effect.
inline uint32_t latest_output_frame(const sim::CardView& view, uint32_t ch) {
  const sim::ChannelState s = view.channel(ch);
  return s.pending_frame ? *s.pending_frame : s.output_frame;
}

}  // namespace morvane::rt_test
