#include "runtime/ops/text/string_charge.h"

namespace zyvo::rt::impl {

void GrowingCharge::charge_pending() {
  const uint64_t bytes = pending_;
  pending_ = 0;
  if (account_ == nullptr) {
    // Null when no prediction is current: then nothing is charged, now or later.
    account_ = charge_current(bytes);
    if (account_ != nullptr) charged_ = bytes;
    return;
  }
  account_->charge(bytes, current_prediction_memory());
  charged_ += bytes;
}

}  // namespace zyvo::rt::impl
