#include "card/card_startup.hpp"

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "log/fatal.hpp"
#include "log/log.hpp"

namespace morvane::card {

namespace {

// The card object before it is claimed: deleting it is all there is to undo.
struct DeleteCard {
  void operator()(CNTV2Card* card) const { delete_CNTV2Card(card); }
};

}  // namespace

Result<CardStartup, Error> start_card(uint32_t card_index) {
  constexpr auto target = log::kTargetRenderer;

  LOG_INFO(target, "Getting reference to device");
  std::unique_ptr<CNTV2Card, DeleteCard> unclaimed(CNTV2DeviceScanner_GetDeviceAtIndex(card_index));
  if (!unclaimed) return failure(Error::NoSuchDevice);

  LOG_INFO(target, "Checking if device is ready");
  if (!CNTV2Card_IsDeviceReady(unclaimed.get())) return failure(Error::DeviceNotReady);

  LOG_INFO(target, "Acquiring lock on device");
  if (!CNTV2Card_AcquireStreamForApplication(unclaimed.get(), APP_SIGNATURE, getpid())) {
    return failure(Error::DeviceBusy);
  }
  // Claimed: from here on a failure drops the handle, which releases the
  // claim (or ends the process when it cannot) and then deletes the card.
  auto handle = std::make_shared<CardHandle>(unclaimed.release(), true, APP_SIGNATURE);
  CNTV2Card* card = handle->card();

  LOG_INFO(target, "Subscribing to output vertical events");
  if (!CNTV2Card_SubscribeOutputVerticalEvent(card, NTV2_CHANNEL1)) {
    return failure(Error::ConfigurationError);
  }

  LOG_INFO(target, "Setting reference to external");
  if (!CNTV2Card_SetReference(card, NTV2_REFERENCE_EXTERNAL)) return failure(Error::ConfigurationError);

  const NTV2DeviceID device_id = CNTV2Card_GetDeviceID(card);
  const uint32_t num_ltc_inputs = NTV2Device_GetNumLTCInputs(device_id);

  if (num_ltc_inputs == 1) {
    LOG_INFO(target, "Checking if device can do LTC in on ref port");
    if (NTV2Device_CanDoLTCInOnRefPort(device_id)) {
      LOG_INFO(target, "Setting LTC input enable");
      if (!CNTV2Card_SetLTCInputEnable(card, true)) return failure(Error::ConfigurationError);
    }
  }

  return CardStartup{SharedCard{std::move(handle), device_id}, num_ltc_inputs};
}

void hand_back_card(SharedCard shared) {
  std::shared_ptr<CardHandle> handle = std::move(shared.card);
  CNTV2Card* card = handle->card();
  (void)CNTV2Card_UnsubscribeOutputVerticalEvent(card, NTV2_CHANNEL1);
  (void)CNTV2Card_DMABufferUnlockAll(card);
  if (handle.use_count() != 1) {
    fatal(fmt::format("Card handle still shared at exit: {}", handle->debug_string()));
  }
  // A failed first release is retried by the handle's drop, which ends the
  // process with "Failed to release lock on card" if that fails too, and
  // otherwise deletes the card object.
  handle->release();
  handle.reset();
}

}  // namespace morvane::card
