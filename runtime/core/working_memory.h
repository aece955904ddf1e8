// A prediction's working memory: what its tensors and scratch take, bounded by its outputs, its
// row blocks and what the request brought, and the process-wide budget over every prediction in
// flight. The public API opens one account per prediction and makes it current on the predicting
// thread (and, through the worker pool, on every thread that runs a block of it); the executor
// makes each block, and the join of the outputs, a part of it. Tensor buffers and scratch buffers
// of at least kChargedBytes are charged to the current account when they are allocated and
// credited when they are freed, wherever and whenever that is. Thread-safe: accounts and the
// budget are atomics; the current account is per thread.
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
// A prediction may hold its outputs, plus its row blocks in flight, each held to its block's
// allowance (block_allowance), plus kAllowanceFactor x what its request brought and
// kAllowanceFloor bytes. What a model fixes per row has no ceiling of its own: a block bounds it.
inline constexpr uint64_t kAllowanceFactor = 32;
inline constexpr uint64_t kAllowanceFloor = uint64_t{256} << 20;

// What a prediction whose request brought `brought` bytes may hold outside its outputs and its
// blocks (kAllowanceFactor x brought + kAllowanceFloor).
uint64_t allowance_for(uint64_t brought);
// What one block's working memory may take: `budget` (the block budget, or for a run that cannot
// be cut what its rows stand for) + kAllowanceFactor x what its rows brought.
uint64_t block_allowance(uint64_t budget, uint64_t brought);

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
  // could help: throws StatusError REQUEST_TOO_LARGE (naming the budget) at once, even when the
  // budget has room for `bytes` now, so that the verdict is the need's own.
  void take(uint64_t bytes, const void* claimant = nullptr, uint64_t held = 0);
  // Throws what take throws for a `need` past the whole limit (REQUEST_TOO_LARGE), taking nothing.
  void judge_need(uint64_t need) const;
  void give_back(uint64_t bytes) noexcept;
  // Takes `bytes` when they fit now, never waiting and never refusing: false, nothing taken,
  // when they do not (memory kept for reuse that the budget has no room for is let go).
  bool try_take(uint64_t bytes) noexcept;
  // The end of `claimant`'s prediction or hold: another may wait from now on.
  void leave(const void* claimant) noexcept;
  // Threads waiting for the budget now.
  int waiting() const { return waiters_.load(); }

 private:
  [[noreturn]] static void refuse_need(uint64_t need, uint64_t limit);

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

// Where a block's account stands in its request: its rows, whether they could run in smaller
// blocks, and whether a shortfall of the server's budget makes it give way (a block on the pool,
// BlockDeferred) instead of waiting.
struct BlockRows {
  int64_t first = 0;  // the request's row that is the block's row 0
  int64_t rows = 0;
  bool divisible = false;
  bool defers = false;
};

// One account of a prediction's working memory: the prediction's own, or one of its parts, the
// prediction's outputs or one row block, each charged to the prediction as well.
//
// Invariants:
//  1. in_use is the sum of the account's charges not yet credited; it never passes the limit.
//     The prediction's total is the sum over it and all its parts.
//  2. Every charge is also taken from the process budget, and given back with its credit. What a
//     charge's need counts when it is judged against the whole budget is the request's own and
//     the same on every pool: what it brought and what its caller holds beside it, the
//     prediction's own and its outputs' charges, and, for a block, that block's: never another
//     block's that happens to be in flight.
//  3. An account lives while its owner or any charged buffer holds a reference, so a buffer that
//     outlives its prediction or block (an output being encoded) credits it when it is freed. A
//     part holds a reference on its prediction.
class WorkingMemory {
 public:
  // The account of a prediction whose request brought `brought` bytes (held to
  // allowance_for(brought)), with one reference for the caller.
  // `beside`: what the request's caller holds beside it (CallerHoldsScope), counted in its needs.
  WorkingMemory(uint64_t brought, uint64_t beside);
  // The account of `prediction`'s outputs: no limit of its own.
  explicit WorkingMemory(WorkingMemory& prediction);
  // The account of one row block of `prediction`, held to `limit` (block_allowance).
  WorkingMemory(WorkingMemory& prediction, uint64_t limit, const BlockRows& rows);
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // Throws, charging nothing: StatusError REQUEST_TOO_LARGE when `bytes` more would pass the
  // prediction's allowance, BlockPastBudget when they would pass a block's, BlockDeferred when a
  // block that defers finds the process budget short, else what MemoryBudget::take throws
  // (taken for `claimant`, the prediction charging; see invariant 2).
  void charge(uint64_t bytes, const void* claimant = nullptr);
  void credit(uint64_t bytes) noexcept;
  // The same for bytes the server's budget holds already (a kept block buffer, block_buffers.h):
  // judged as charge judges them, the whole budget included, but never taken from it again;
  // credit_kept leaves them in it.
  void charge_kept(uint64_t bytes);
  void credit_kept(uint64_t bytes) noexcept;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference; the last one frees the account.
  void release() noexcept;

  uint64_t limit() const { return limit_; }
  uint64_t brought() const { return brought_; }
  // The prediction's own account: this one, or the one it is a part of.
  const WorkingMemory& root() const { return prediction_ != nullptr ? *prediction_ : *this; }
  uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  // The most in_use has been.
  uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // A prediction's: the most its charges and all its parts' have been together.
  uint64_t total_peak() const { return total_peak_.load(std::memory_order_relaxed); }

 private:
  enum class Role : uint8_t { kPrediction, kOutputs, kBlock };
  ~WorkingMemory();

  [[noreturn]] void refuse(uint64_t need) const;
  // The need `bytes` more make, as invariant 2 counts it.
  uint64_t own_need(uint64_t before, uint64_t bytes) const;
  void add_to_total(uint64_t bytes) noexcept;

  WorkingMemory* const prediction_;  // null for a prediction's own account
  const Role role_;
  const uint64_t brought_;
  const uint64_t beside_;  // a prediction's; its parts read the root's
  const uint64_t limit_;
  const BlockRows rows_;
  std::atomic<uint64_t> in_use_{0};
  std::atomic<uint64_t> peak_{0};
  // A prediction's only: its outputs' in_use, and everything its parts and it hold.
  std::atomic<uint64_t> outputs_in_use_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> total_peak_{0};
  std::atomic<int> refs_{1};
};

class PredictionMemory;

// A part of the current prediction that charges made on a thread go to while it is current:
// one of its row blocks, or its outputs. Its account is made at its first charge.
class MemoryPart {
 public:
  virtual ~MemoryPart() = default;
  // The part's account, made on first use; safe from every thread of the part.
  virtual WorkingMemory& account() = 0;
  // What the part holds now (0 before its first charge).
  virtual uint64_t in_use() const = 0;
};

// One prediction, current on this thread for the object's life (and on the pool's threads for
// the tasks it posts). Its account is made at the first charge, so a prediction that allocates
// nothing large costs no allocation; the request's own bytes are taken from the process budget
// while it runs when they reach kChargedBytes.
class PredictionMemory {
 public:
  // Throws what MemoryBudget::take throws when the budget cannot take what the request brought.
  explicit PredictionMemory(const TensorMap& inputs);
  ~PredictionMemory();
  PredictionMemory(const PredictionMemory&) = delete;
  PredictionMemory& operator=(const PredictionMemory&) = delete;

  // The account, made on first use; safe from every thread of the prediction.
  WorkingMemory& account();
  // The account if it was made, else null.
  const WorkingMemory* made_account() const { return account_.load(std::memory_order_acquire); }
  // The part its outputs are charged to while they are joined (OutputsScope).
  MemoryPart& outputs() { return outputs_; }
  uint64_t brought() const { return brought_; }

 private:
  class Outputs : public MemoryPart {
   public:
    explicit Outputs(PredictionMemory& owner) : owner_(owner) {}
    ~Outputs() override;
    WorkingMemory& account() override;
    uint64_t in_use() const override;

   private:
    PredictionMemory& owner_;
    std::atomic<WorkingMemory*> account_{nullptr};
  };

  const uint64_t brought_;
  const uint64_t beside_;  // what its caller holds beside its inputs (CallerHoldsScope)
  bool holds_brought_ = false;
  std::atomic<WorkingMemory*> account_{nullptr};
  Outputs outputs_{*this};
  PredictionMemory* previous_;
  MemoryPart* previous_part_;
};

// The prediction current on this thread; null when nothing is charged.
PredictionMemory* current_prediction_memory() noexcept;
// The part of it current on this thread; null: the prediction's own account.
MemoryPart* current_memory_part() noexcept;

// What the caller of a prediction made on this thread holds of the process budget for its request
// while the scope lasts (from the moment the request was read until it is answered). With
// `inputs`, what the request brought (a BudgetHold of brought_bytes(inputs)): the prediction does
// not take those bytes again, and still counts them in its allowance. `beside`: what the caller
// holds beside them, as the message the inputs were read from or the requests a merged batch was
// made of. Both count in every need the prediction judges against the whole budget, which no
// wait can meet when they fill it.
class CallerHoldsScope {
 public:
  CallerHoldsScope(bool inputs, uint64_t beside) noexcept;
  ~CallerHoldsScope();
  CallerHoldsScope(const CallerHoldsScope&) = delete;
  CallerHoldsScope& operator=(const CallerHoldsScope&) = delete;

 private:
  bool previous_inputs_;
  uint64_t previous_beside_;
};

// Makes `prediction` (may be null) and its `part` (may be null) current on this thread until the
// scope ends, then restores the ones before. The pool's workers run a task under its poster's.
class WorkingMemoryScope {
 public:
  explicit WorkingMemoryScope(PredictionMemory* prediction, MemoryPart* part = nullptr) noexcept;
  ~WorkingMemoryScope();
  WorkingMemoryScope(const WorkingMemoryScope&) = delete;
  WorkingMemoryScope& operator=(const WorkingMemoryScope&) = delete;

 private:
  PredictionMemory* previous_;
  MemoryPart* previous_part_;
};

// One row block of the current prediction, current on this thread for the object's life: what is
// charged meanwhile is held to `limit` (block_allowance) for the block. Nothing is made when no
// prediction is current or nothing large is charged.
class BlockMemory : public MemoryPart {
 public:
  BlockMemory(uint64_t limit, const BlockRows& rows) noexcept;
  ~BlockMemory() override;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  WorkingMemory& account() override;
  uint64_t in_use() const override;
  // What the block's charges came to at their most (0 when nothing was charged).
  uint64_t peak() const;

 private:
  const uint64_t limit_;
  const BlockRows rows_;
  PredictionMemory* const prediction_;
  std::atomic<WorkingMemory*> account_{nullptr};
  WorkingMemoryScope scope_;
};

// Charges made on this thread for the scope's life go to the current prediction's outputs. What
// the block current before the scope holds (the block whose outputs are being joined) counts in
// their need, since the request holds both at once.
class OutputsScope {
 public:
  OutputsScope() noexcept;
  ~OutputsScope();
  OutputsScope(const OutputsScope&) = delete;
  OutputsScope& operator=(const OutputsScope&) = delete;

 private:
  const MemoryPart* previous_beside_;
  WorkingMemoryScope scope_;
};

// What a request brought: its tensors' elements, or for text each string's bytes and the
// string object holding them.
uint64_t brought_bytes(const TensorMap& inputs);
// The share of brought_bytes that rows [start, end) of each input bring (an input's rows past
// its end bring nothing).
uint64_t brought_bytes_of_rows(const TensorMap& inputs, int start, int end);

// A charge of `bytes` to the current account (the current part's, else the prediction's) when
// they reach kChargedBytes and a prediction is current: the account, retained for the charge, or
// null when nothing was charged. Throws what WorkingMemory::charge throws.
WorkingMemory* charge_current(uint64_t bytes);
// The account charge_current would charge `bytes` to (not retained), or null.
WorkingMemory* current_account(uint64_t bytes);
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
