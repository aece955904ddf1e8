// What the text operators make, charged to the prediction's working memory as it is made: the
// strings of a STRING tensor to the account that holds them (Tensor::Extras), so that the tensor
// credits them all when it goes, and a list an operator builds for one call to an account of its
// own. A chain of string operators is then held by the block's budget and the server's as every
// other value is. Each object belongs to the thread that makes its value.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {

// Charges a value as it grows, into the account and the count its owner credits.
class GrowingCharge {
 public:
  GrowingCharge(WorkingMemory*& account, uint64_t& charged)
      : account_(account), charged_(charged) {}
  // The strings of `t`, which must have its Extras block; what they hold charged stays so.
  explicit GrowingCharge(Tensor& t)
      : GrowingCharge(t.extras->strings_account, t.extras->strings_charged) {}
  GrowingCharge(const GrowingCharge&) = delete;
  GrowingCharge& operator=(const GrowingCharge&) = delete;

  // `bytes` more are made, or about to be: charged once what is not yet charged reaches the
  // smallest charge (kChargedBytes), so that a value of any size is charged as it grows. Throws
  // what a charge throws (the block's budget passed, the server's budget short); what was charged
  // before stays charged.
  void add(uint64_t bytes) {
    pending_ = saturating_add(pending_, bytes);
    if (pending_ >= kChargedBytes) charge_pending();
  }

 private:
  void charge_pending();

  WorkingMemory*& account_;
  uint64_t& charged_;
  uint64_t pending_ = 0;
};

// The charge of a list built for one call, growing with it and credited when it goes.
class ListCharge {
 public:
  ListCharge() = default;
  ~ListCharge() { credit_charge(account_, charged_); }
  ListCharge(const ListCharge&) = delete;
  ListCharge& operator=(const ListCharge&) = delete;

  void add(uint64_t bytes) { growing_.add(bytes); }

 private:
  WorkingMemory* account_ = nullptr;
  uint64_t charged_ = 0;
  GrowingCharge growing_{account_, charged_};
};

// What a STRING tensor of `cells` cells whose strings hold `bytes` bytes takes, as a tensor's own
// accounting counts strings (Tensor::Extras::charge_strings): each string object and its bytes.
inline uint64_t string_cells_bytes(uint64_t cells, uint64_t bytes) {
  return saturating_add(saturating_mul(cells, sizeof(std::string)), bytes);
}

}  // namespace zyvo::rt::impl
