// The owning handle of the opened card with its claim, and the card as the
// server's threads share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "morvane/wrapper/ntv2_adapter.h"

namespace morvane::card {

// The application code with which the server claims and releases the card,
// together with its process id: the four characters "MRVN".
inline constexpr uint32_t APP_SIGNATURE = 0x4D52564Eu;

// The opened card and whether this process holds its claim. One exists per
// process, shared by reference counting (SharedCardHandle): the Renderer, the
// render thread and the timecode thread each hold a reference.
//
// Dropping the last reference, on whichever thread: if still claimed, one
// release call (its failure ends the process with "Failed to release lock on
// card" and leaves the card object alone); then the card object is deleted.
class CardHandle {
 public:
  // Takes ownership of `card` (never null), claimed with `app_id` when `locked`.
  CardHandle(CNTV2Card* card, bool locked, uint32_t app_id);
  ~CardHandle();
  CardHandle(const CardHandle&) = delete;
  CardHandle& operator=(const CardHandle&) = delete;

  // For the adapter's CNTV2Card_ calls; valid as long as the handle lives.
  CNTV2Card* card() const { return card_; }
  bool locked() const { return locked_; }
  uint32_t app_id() const { return app_id_; }

  // Gives the claim back if held; a refused release changes nothing and is
  // not reported (the drop tries once more). Only while no other thread
  // uses the handle (the exit calls it holding the only reference).
  void release();

  // CNTV2Card { card: 0x..., locked: true, app_id: 1297241678 }
  std::string debug_string() const;

 private:
  CNTV2Card* card_;
  bool locked_;
  uint32_t app_id_;
};

using SharedCardHandle = std::shared_ptr<CardHandle>;

// The opened card as the threads share it: the handle and its NTV2DeviceID.
struct SharedCard {
  std::shared_ptr<CardHandle> card;
  uint32_t device_id = 0;
};

}  // namespace morvane::card

template <>
struct fmt::formatter<morvane::card::CardHandle> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::card::CardHandle& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.debug_string(), ctx);
  }
};
