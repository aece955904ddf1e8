// A prediction's working memory: what its tensors and scratch take, bounded by what the request
// brought, and the process-wide budget over every prediction in flight. The public API opens one
// account per prediction and makes it current on the predicting thread (and, through the worker
// pool, on every thread that runs a chunk of it); tensor buffers and scratch buffers of at least
// kChargedBytes are charged to the current account when they are allocated and credited when
// they are freed, wherever and whenever that is. Thread-safe: accounts and the budget are
// atomics; the current account is per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Smaller allocations are not charged: they cost a prediction nothing measurable to make, and
// their number is bounded by the model, not by the request.
inline constexpr uint64_t kChargedBytes = uint64_t{64} << 10;
// A prediction may hold kAllowanceFactor x what its request brought, + the model's share of it
// (kModelRowCopies x what the values whose widths the model's file fixes take over the request's
// rows, at most kModelShareCeiling), + kAllowanceFloor bytes. Every model of the tests and
// examples takes at most 16 x + 35 MB at 100,000 rows beyond its share. The ceiling keeps a small
// request from buying gigabytes through a narrow table: 200,000 short texts through a TF-IDF over
// 2,406 terms (three matrices of 1.9 GB) pass it, and since those values are made whatever else
// the prediction does, such a request is refused before any work.
inline constexpr uint64_t kAllowanceFactor = 32;
inline constexpr uint64_t kAllowanceFloor = uint64_t{256} << 20;
inline constexpr uint64_t kModelRowCopies = 2;
inline constexpr uint64_t kModelShareCeiling = uint64_t{1} << 30;

// The model's share of a prediction whose model's fixed widths take `fixed` bytes over its rows.
uint64_t model_share(uint64_t fixed);
// The allowance of a prediction whose request brought `brought` bytes, with the model's `share`.
uint64_t allowance_for(uint64_t brought, uint64_t share);

// How long the first prediction that falls short of the budget waits for the others to give
// memory back before it is refused.
inline constexpr std::chrono::milliseconds kBudgetWait{2000};

// The memory every prediction in flight holds together (their inputs and working memory) and the
// answers they leave until they are sent. A limit of 0 means none. One per process; the server
// sets its limit at start.
//
// Predictions that all hold part of the budget and all fall short would otherwise refuse one
// another without end: the first prediction (the claimant) that falls short waits, up to
// kBudgetWait, for what the others give back, while every other one that falls short meanwhile
// is refused at once and so lets go of what it held. A claimant keeps its place until its
// prediction ends (leave).
class MemoryBudget {
 public:
  static MemoryBudget& process();

  void set_limit(uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  // Takes `bytes` for `claimant` (a prediction or an answer's hold; null: one that never waits),
  // which holds `held` of the budget already; waits as above or throws StatusError UNAVAILABLE
  // (naming the budget) when they do not fit. When `held` + `bytes` pass the whole limit, no wait
  // could help: throws StatusError REQUEST_TOO_LARGE (naming the budget) at once.
  void take(uint64_t bytes, const void* claimant = nullptr, uint64_t held = 0);
  void give_back(uint64_t bytes) noexcept;
  // The end of `claimant`'s prediction or hold: another may wait from now on.
  void leave(const void* claimant) noexcept;
  // Threads waiting for the budget now.
  int waiting() const { return waiters_.load(); }

 private:
  bool try_take(uint64_t bytes) noexcept;

  std::atomic<uint64_t> limit_{0};
  std::atomic<uint64_t> in_use_{0};
  std::atomic<const void*> waiting_claimant_{nullptr};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable given_back_;
};

// Bytes of the process budget held outside any prediction (an answer's text until it is sent),
// given back when the object goes. A hold that falls short waits for the budget in its own name,
// as a prediction does (MemoryBudget::take), and keeps its place until it is moved or goes: an
// answer whose work is done is not refused because a prediction that came after it took the
// memory its prediction gave back. Move-only.
class BudgetHold {
 public:
  BudgetHold() = default;
  // For a request that holds `beside` bytes of the budget elsewhere while this hold lives (its
  // outputs, for its answer's text): they count in its need when the hold asks for more.
  explicit BudgetHold(uint64_t beside) : beside_(beside) {}
  ~BudgetHold() {
    hold(0);
    MemoryBudget::process().leave(this);
  }
  BudgetHold(BudgetHold&& other) noexcept : bytes_(other.bytes_), beside_(other.beside_) {
    other.bytes_ = 0;
    MemoryBudget::process().leave(&other);
  }
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      hold(0);
      MemoryBudget::process().leave(this);
      bytes_ = other.bytes_;
      beside_ = other.beside_;
      other.bytes_ = 0;
      MemoryBudget::process().leave(&other);
    }
    return *this;
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Holds `bytes` in all: takes what they need more (waits as MemoryBudget::take does, then
  // throws StatusError UNAVAILABLE, still holding what it held, when the budget cannot give it;
  // REQUEST_TOO_LARGE at once when `bytes` and what the request holds beside pass the whole
  // budget) or gives back what they need less.
  void hold(uint64_t bytes);
  // The same without waiting, for a thread that must not block (a request being read): throws
  // StatusError UNAVAILABLE at once when the budget cannot give what `bytes` need more.
  void hold_now(uint64_t bytes);
  uint64_t bytes() const { return bytes_; }

 private:
  // Takes for `claimant` (null: without waiting) or gives back the difference to `bytes`.
  void resize(uint64_t bytes, const void* claimant);

  uint64_t bytes_ = 0;
  uint64_t beside_ = 0;
};

// Invariants:
//  1. in_use is the sum of the charges not yet credited; it never passes the limit.
//  2. Every charge is also taken from the process budget, and given back with its credit.
//  3. The account lives while its prediction or any charged buffer holds a reference, so a buffer
//     that outlives the prediction (an output being encoded) credits it when it is freed.
class WorkingMemory {
 public:
  // An account for a request that brought `brought` bytes to a model whose share of it is
  // `share` (model_share), with one reference for the caller.
  explicit WorkingMemory(uint64_t brought, uint64_t share = 0);
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // Throws StatusError REQUEST_TOO_LARGE when `bytes` more would pass the allowance, or what
  // MemoryBudget::take throws when the process budget cannot give them (taken for `claimant`, the
  // prediction charging, which holds what it brought and has charged); nothing is charged then.
  void charge(uint64_t bytes, const void* claimant = nullptr);
  void credit(uint64_t bytes) noexcept;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference; the last one frees the account.
  void release() noexcept;

  uint64_t limit() const { return limit_; }
  uint64_t brought() const { return brought_; }
  uint64_t share() const { return share_; }
  uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  // The most in_use has been.
  uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  ~WorkingMemory() = default;

  const uint64_t brought_;
  const uint64_t share_;
  const uint64_t limit_;
  std::atomic<uint64_t> in_use_{0};
  std::atomic<uint64_t> peak_{0};
  std::atomic<int> refs_{1};
};

// One prediction, current on this thread for the object's life (and on the pool's threads for
// the chunks it posts). Its account is made at the first charge, so a prediction that allocates
// nothing large costs no allocation; the request's own bytes are taken from the process budget
// while it runs when they reach kChargedBytes.
class PredictionMemory {
 public:
  // `fixed`: what the values whose widths the model fixes take over the request's rows
  // (ModelBase::fixed_bytes_of). Throws StatusError REQUEST_TOO_LARGE, as WorkingMemory::charge,
  // when `fixed` alone passes the allowance, and what MemoryBudget::take throws when the budget
  // cannot take what the request brought.
  explicit PredictionMemory(const TensorMap& inputs, uint64_t fixed = 0);
  ~PredictionMemory();
  PredictionMemory(const PredictionMemory&) = delete;
  PredictionMemory& operator=(const PredictionMemory&) = delete;

  // The account, made on first use; safe from every thread of the prediction.
  WorkingMemory& account();

 private:
  const uint64_t brought_;
  const uint64_t share_;
  bool holds_brought_ = false;
  std::atomic<WorkingMemory*> account_{nullptr};
  PredictionMemory* previous_;
};

// The prediction current on this thread; null when nothing is charged.
PredictionMemory* current_prediction_memory() noexcept;

// Within the scope, a prediction made on this thread finds what its request brought already held
// from the process budget by its caller (a BudgetHold of brought_bytes(inputs), from the moment
// the request was read until it is answered): it does not take those bytes again, and still
// counts them in its allowance and in its need against the whole budget.
class HeldInputsScope {
 public:
  HeldInputsScope() noexcept;
  ~HeldInputsScope();
  HeldInputsScope(const HeldInputsScope&) = delete;
  HeldInputsScope& operator=(const HeldInputsScope&) = delete;

 private:
  bool previous_;
};

// Makes `prediction` (may be null) current on this thread until the scope ends, then restores
// the one before. The pool's workers run a chunk under the poster's prediction.
class WorkingMemoryScope {
 public:
  explicit WorkingMemoryScope(PredictionMemory* prediction) noexcept;
  ~WorkingMemoryScope();
  WorkingMemoryScope(const WorkingMemoryScope&) = delete;
  WorkingMemoryScope& operator=(const WorkingMemoryScope&) = delete;

 private:
  PredictionMemory* previous_;
};

// What a request brought: its tensors' elements, or for text each string's bytes and the
// string object holding them.
uint64_t brought_bytes(const TensorMap& inputs);

// A charge of `bytes` to the current account when they reach kChargedBytes and an account is
// current: the account, retained for the charge, or null when nothing was charged. Throws what
// WorkingMemory::charge throws.
WorkingMemory* charge_current(uint64_t bytes);
// Credits and releases what charge_current returned (null: nothing).
inline void credit_charge(WorkingMemory* account, uint64_t bytes) noexcept {
  if (account == nullptr) return;
  account->credit(bytes);
  account->release();
}

// Credits what t's buffer and strings are charged and leaves them charged to nothing: for a value
// whose bytes another value, charged in full, takes over before t is freed.
void hand_over_charges(Tensor& t) noexcept;

// An explicit charge for memory a prediction takes outside tensors and scratch (a list it
// builds), held for the object's life. Throws what charge_current throws.
class WorkingMemoryCharge {
 public:
  WorkingMemoryCharge() = default;
  explicit WorkingMemoryCharge(uint64_t bytes) : bytes_(bytes), account_(charge_current(bytes)) {}
  ~WorkingMemoryCharge() { credit_charge(account_, bytes_); }
  WorkingMemoryCharge(WorkingMemoryCharge&& other) noexcept
      : bytes_(other.bytes_), account_(other.account_) {
    other.account_ = nullptr;
  }
  WorkingMemoryCharge& operator=(WorkingMemoryCharge&& other) noexcept {
    if (this != &other) {
      credit_charge(account_, bytes_);
      bytes_ = other.bytes_;
      account_ = other.account_;
      other.account_ = nullptr;
    }
    return *this;
  }

 private:
  uint64_t bytes_ = 0;
  WorkingMemory* account_ = nullptr;
};

}  // namespace zyvo::rt::impl
