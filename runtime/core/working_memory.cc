#include "runtime/core/working_memory.h"

#include <algorithm>
#include <string>

#include "runtime/core/exception_status.h"
#include "runtime/core/tensor_size.h"

namespace zyvo::rt::impl {
namespace {

thread_local PredictionMemory* t_current = nullptr;
thread_local bool t_inputs_held = false;

}  // namespace

uint64_t model_share(uint64_t fixed) {
  return std::min(saturating_mul(fixed, kModelRowCopies), kModelShareCeiling);
}

uint64_t allowance_for(uint64_t brought, uint64_t share) {
  return saturating_add(saturating_add(saturating_mul(brought, kAllowanceFactor), share),
                        kAllowanceFloor);
}

MemoryBudget& MemoryBudget::process() {
  static MemoryBudget budget;
  return budget;
}

bool MemoryBudget::try_take(uint64_t bytes) noexcept {
  const uint64_t limit = this->limit();
  const uint64_t before = in_use_.fetch_add(bytes, std::memory_order_relaxed);
  if (limit == 0 || (before <= limit && bytes <= limit - before)) return true;
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void MemoryBudget::take(uint64_t bytes, const void* claimant, uint64_t held) {
  if (try_take(bytes)) return;
  const uint64_t limit = this->limit();
  if (held > limit || bytes > limit - held) {
    // No wait and no retry can help a need larger than the whole budget: the request's own
    // doing, not the server's load.
    throw StatusError(ErrorCode::REQUEST_TOO_LARGE,
                      "zyvo: the request needs at least " +
                          std::to_string(saturating_add(held, bytes)) +
                          " bytes of working memory, more than the server's whole working-memory "
                          "budget of " +
                          std::to_string(limit) + " bytes");
  }
  // Only a claimant can be helped by waiting.
  if (claimant != nullptr) {
    const void* none = nullptr;
    if (waiting_claimant_.compare_exchange_strong(none, claimant) || none == claimant) {
      std::unique_lock lock(mutex_);
      waiters_.fetch_add(1);
      const bool taken = given_back_.wait_for(lock, kBudgetWait, [&] { return try_take(bytes); });
      waiters_.fetch_sub(1);
      if (taken) return;
    }
  }
  throw StatusError(ErrorCode::UNAVAILABLE, "zyvo: the server's working-memory budget of " +
                                                std::to_string(limit) +
                                                " bytes is in use by the requests in flight");
}

void MemoryBudget::give_back(uint64_t bytes) noexcept {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  if (waiters_.load() == 0) return;
  try {
    std::lock_guard lock(mutex_);
  } catch (...) {
    // The waiter still wakes at its time-out.
  }
  given_back_.notify_all();
}

void MemoryBudget::leave(const void* claimant) noexcept {
  // Read first: a prediction that never waited leaves without writing the shared word.
  const void* expected = claimant;
  if (waiting_claimant_.load(std::memory_order_relaxed) != claimant) return;
  waiting_claimant_.compare_exchange_strong(expected, nullptr);
}

void BudgetHold::hold(uint64_t bytes) { resize(bytes, this); }

void BudgetHold::hold_now(uint64_t bytes) { resize(bytes, nullptr); }

void BudgetHold::resize(uint64_t bytes, const void* claimant) {
  if (bytes > bytes_) {
    MemoryBudget::process().take(bytes - bytes_, claimant, saturating_add(bytes_, beside_));
  } else if (bytes < bytes_) {
    MemoryBudget::process().give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
}

WorkingMemory::WorkingMemory(uint64_t brought, uint64_t share)
    : brought_(brought), share_(share), limit_(allowance_for(brought, share)) {}

namespace {

[[noreturn]] void refuse_past_allowance(uint64_t brought, uint64_t share) {
  const std::string fixed =
      share == 0 ? std::string() : std::to_string(share) + " its model fixes for its rows + ";
  throw StatusError(ErrorCode::REQUEST_TOO_LARGE,
                    "zyvo: the prediction needs more than its working-memory allowance of " +
                        std::to_string(allowance_for(brought, share)) + " bytes (" +
                        std::to_string(kAllowanceFactor) + " x the " + std::to_string(brought) +
                        " bytes its request brought + " + fixed + std::to_string(kAllowanceFloor) +
                        ")");
}

}  // namespace

void WorkingMemory::charge(uint64_t bytes, const void* claimant) {
  const uint64_t before = in_use_.fetch_add(bytes, std::memory_order_relaxed);
  if (before > limit_ || bytes > limit_ - before) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    refuse_past_allowance(brought_, share_);
  }
  try {
    MemoryBudget::process().take(bytes, claimant, before + brought_);
  } catch (...) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    throw;
  }
  const uint64_t now = before + bytes;
  uint64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void WorkingMemory::credit(uint64_t bytes) noexcept {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  MemoryBudget::process().give_back(bytes);
}

void WorkingMemory::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete this;
}

PredictionMemory* current_prediction_memory() noexcept { return t_current; }

WorkingMemoryScope::WorkingMemoryScope(PredictionMemory* prediction) noexcept
    : previous_(t_current) {
  t_current = prediction;
}

WorkingMemoryScope::~WorkingMemoryScope() { t_current = previous_; }

HeldInputsScope::HeldInputsScope() noexcept : previous_(t_inputs_held) { t_inputs_held = true; }

HeldInputsScope::~HeldInputsScope() { t_inputs_held = previous_; }

PredictionMemory::PredictionMemory(const TensorMap& inputs, uint64_t fixed)
    : brought_(brought_bytes(inputs)), share_(model_share(fixed)) {
  // Those values are made whatever else the prediction does: past the allowance, no work helps.
  if (fixed > allowance_for(brought_, share_)) refuse_past_allowance(brought_, share_);
  // Small requests stay off the shared counter, as small allocations do; a caller that holds
  // the request's bytes has taken them already.
  if (brought_ >= kChargedBytes && !t_inputs_held) {
    try {
      MemoryBudget::process().take(brought_, this);
    } catch (...) {
      MemoryBudget::process().leave(this);
      throw;
    }
    holds_brought_ = true;
  }
  previous_ = t_current;
  t_current = this;
}

PredictionMemory::~PredictionMemory() {
  t_current = previous_;
  MemoryBudget::process().leave(this);
  if (holds_brought_) MemoryBudget::process().give_back(brought_);
  if (WorkingMemory* account = account_.load(std::memory_order_acquire)) account->release();
}

WorkingMemory& PredictionMemory::account() {
  WorkingMemory* account = account_.load(std::memory_order_acquire);
  if (account != nullptr) return *account;
  auto* made = new WorkingMemory(brought_, share_);
  if (account_.compare_exchange_strong(account, made, std::memory_order_acq_rel)) return *made;
  made->release();  // another thread of the prediction made it first
  return *account;
}

uint64_t brought_bytes(const TensorMap& inputs) {
  uint64_t total = 0;
  for (const auto& [name, t] : inputs) {
    if (t.dtype == DataType::STRING || t.dtype == DataType::BYTES) {
      for (const std::string& s : t.str_data()) total += sizeof(std::string) + s.size();
    } else if (t.layout == TensorLayout::SPARSE_CSR && t.extras && t.extras->csr) {
      const Tensor::Csr& csr = *t.extras->csr;
      total += csr.values.size() + (csr.indices.size() + csr.indptr.size()) * sizeof(int32_t);
    } else {
      const uint64_t rows = t.rows > 0 ? static_cast<uint64_t>(t.rows) : 0;
      const uint64_t cols = t.cols > 0 ? static_cast<uint64_t>(t.cols) : 0;
      total = saturating_add(total, rows * cols * Tensor::elem_size(t.dtype));
    }
  }
  return total;
}

void hand_over_charges(Tensor& t) noexcept {
  credit_charge(t.store.account, t.store.nbytes);
  t.store.account = nullptr;
  if (!t.extras) return;
  credit_charge(t.extras->strings_account, t.extras->strings_charged);
  t.extras->strings_account = nullptr;
  t.extras->strings_charged = 0;
}

WorkingMemory* charge_current(uint64_t bytes) {
  if (bytes < kChargedBytes || t_current == nullptr) return nullptr;
  WorkingMemory& account = t_current->account();
  account.charge(bytes, t_current);
  account.retain();
  return &account;
}

}  // namespace zyvo::rt::impl
