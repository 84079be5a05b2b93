/*
 * Ties the claim to the card object's lifetime: locked_ records whether a release is still owed,
 * so after a successful release() the destructor goes straight to deleting the card.
 */
#include "card/card_handle.hpp"

#include <unistd.h>

#include "log/fatal.hpp"

namespace morvane::card {

CardHandle::CardHandle(CNTV2Card* card, bool locked, uint32_t app_id)
    : card_(card), locked_(locked), app_id_(app_id) {}

CardHandle::~CardHandle() {
  // The process id is read afresh here, so this has to run in the process that made the claim.
  if (locked_ && !CNTV2Card_ReleaseStreamForApplication(card_, app_id_, getpid())) {
    fatal("Failed to release lock on card");
  }
  delete_CNTV2Card(card_);
}

void CardHandle::release() {
  if (locked_ && CNTV2Card_ReleaseStreamForApplication(card_, app_id_, getpid())) locked_ = false;
}

std::string CardHandle::debug_string() const {
  return fmt::format("CNTV2Card {{ card: {}, locked: {}, app_id: {} }}", fmt::ptr(card_), locked_, app_id_);
}

}  // namespace morvane::card
