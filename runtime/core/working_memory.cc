/*
 * Counts large allocations twice: against an account with its own limit, and against one budget
 * shared by the whole process. charge_current picks the account from the thread-local prediction
 * and part that the scope objects set and restore, and the charge goes through the account's
 * limit, then the budget, then the prediction's total. Accounts are made lazily and reference
 * counted, so a buffer can credit its account after its prediction object has gone. A budget
 * shortfall first frees kept buffers, then lets one claimant wait; leave must follow to free that
 * place.
 */
#include "runtime/core/working_memory.h"

#include <algorithm>
#include <string>
#include <utility>

#include "runtime/core/block_budget.h"
#include "runtime/core/block_buffers.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/kept_buffers.h"
#include "runtime/core/tensor_size.h"

namespace zyvo::rt::impl {
namespace {

// PredictionMemory and WorkingMemoryScope save and restore this along with t_part, so the scopes
// must end in reverse order on the thread that opened them.
thread_local PredictionMemory* t_current = nullptr;
thread_local bool t_inputs_held = false;
thread_local uint64_t t_held_beside = 0;
thread_local MemoryPart* t_part = nullptr;
// The part whose outputs are being joined on this thread (OutputsScope), or null.
thread_local const MemoryPart* t_beside_outputs = nullptr;

// With this limit, charge's test can fail only if the sum itself would pass the range of uint64_t.
constexpr uint64_t kNoLimit = UINT64_MAX;

// A failed exchange reloads seen, so the loop ends once this value is stored or another thread has
// stored one at least as high.
void raise_peak(std::atomic<uint64_t>& peak, uint64_t now) noexcept {
  uint64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// A request that brought 1 MiB may hold 32 MiB + 256 MiB = 288 MiB. Saturation keeps a huge
// request from wrapping round to a small allowance.
uint64_t allowance_for(uint64_t brought) {
  return saturating_add(saturating_mul(brought, kAllowanceFactor), kAllowanceFloor);
}

// There is no floor here: a budget of 64 MiB and rows that brought 1 MiB give 96 MiB.
uint64_t block_allowance(uint64_t budget, uint64_t brought) {
  return saturating_add(budget, saturating_mul(brought, kAllowanceFactor));
}

MemoryBudget& MemoryBudget::process() {
  static MemoryBudget budget;
  return budget;
}

// Adds first and checks after, so two threads cannot both claim the same last bytes. With a limit
// of 100 and 70 in use, 40 fails because only 30 are left, and the addition is undone. Until then,
// other threads see the higher count and may fail too.
bool MemoryBudget::try_take(uint64_t bytes) noexcept {
  const uint64_t limit = this->limit();
  const uint64_t before = in_use_.fetch_add(bytes, std::memory_order_relaxed);
  // Comparing with limit - before avoids overflow in before + bytes, and before <= limit must be
  // tested first or the subtraction would wrap. Without a limit the bytes are still counted, so
  // the later give_back balances.
  if (limit == 0 || (before <= limit && bytes <= limit - before)) return true;
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void MemoryBudget::judge_need(uint64_t need) const {
  const uint64_t limit = this->limit();
  if (limit != 0 && need > limit) refuse_need(need, limit);
}

void MemoryBudget::refuse_need(uint64_t need, uint64_t limit) {
  throw StatusError(ErrorCode::REQUEST_TOO_LARGE,
                    "zyvo: the request needs at least " + std::to_string(need) +
                        " bytes of working memory, more than the server's whole working-memory "
                        "budget of " +
                        std::to_string(limit) + " bytes");
}

void MemoryBudget::take(uint64_t bytes, const void* claimant, uint64_t held) {
  const uint64_t limit = this->limit();
  // With a limit of 100 and 80 held, 30 more is refused as a need of 110. The held > limit test
  // guards the subtraction.
  if (limit != 0 && (held > limit || bytes > limit - held)) {
    // No wait and no retry can help a need larger than the whole budget: the request's own
    // doing, not the server's load. Judged before the budget is asked, so that the verdict is
    // the need's alone, not whether what else is in flight (the other blocks of its request on
    // a pool) leaves room for the bytes.
    refuse_need(saturating_add(held, bytes), limit);
  }
  if (try_take(bytes)) return;
  // Memory kept for reuse is the first to go: this thread's blocks', then the process's.
  const bool blocks_freed = BlockBuffers::release_kept();
  // Kept in a separate statement so that both stores are emptied even when the first has already
  // freed something.
  const bool kept_freed = KeptBuffers::process().release_all();
  if ((blocks_freed || kept_freed) && try_take(bytes)) return;
  // Only a claimant can be helped by waiting.
  if (claimant != nullptr) {
    const void* none = nullptr;
    // On failure the exchange writes the present claimant into none, so the second test lets a
    // claimant that already has the place wait again. The place is kept after success or time-out,
    // until leave.
    if (waiting_claimant_.compare_exchange_strong(none, claimant) || none == claimant) {
      std::unique_lock lock(mutex_);
      waiters_.fetch_add(1);
      // The predicate itself takes the bytes, so a true result means they are already counted and
      // must not be taken again.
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
  // The bytes are returned before this test, so a waiter that is woken finds them; without waiters
  // the mutex is not touched.
  if (waiters_.load() == 0) return;
  try {
    // A waiter holds this mutex from its failed check until it sleeps. Taking it once here keeps
    // the notification from falling into that gap and being lost.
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
  // The exchange clears the place only while it still belongs to this claimant.
  waiting_claimant_.compare_exchange_strong(expected, nullptr);
}

// The hold's own address is its claim, which is why moving or destroying a hold must call leave
// for the old address.
void BudgetHold::hold(uint64_t bytes) { resize(bytes, this); }

void BudgetHold::hold_now(uint64_t bytes) { resize(bytes, nullptr); }

void BudgetHold::resize(uint64_t bytes, const void* claimant) {
  if (bytes > bytes_) {
    // Going from 10 to 25 bytes takes 15, with 10 + beside_ as the part already held. If take
    // throws, bytes_ is unchanged and still matches what the budget counts.
    MemoryBudget::process().take(bytes - bytes_, claimant, saturating_add(bytes_, beside_));
  } else if (bytes < bytes_) {
    MemoryBudget::process().give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
}

WorkingMemory::WorkingMemory(uint64_t brought, uint64_t beside)
    : prediction_(nullptr),
      role_(Role::kPrediction),
      brought_(brought),
      beside_(beside),
      limit_(allowance_for(brought)),
      rows_() {}

WorkingMemory::WorkingMemory(WorkingMemory& prediction)
    : prediction_(&prediction),
      role_(Role::kOutputs),
      brought_(prediction.brought_),
      beside_(0),
      limit_(kNoLimit),
      rows_() {
  // The part reaches its prediction's counters on each charge and credit, so it must keep that
  // account alive; the destructor drops this reference.
  prediction.retain();
}

WorkingMemory::WorkingMemory(WorkingMemory& prediction, uint64_t limit, const BlockRows& rows)
    : prediction_(&prediction),
      role_(Role::kBlock),
      brought_(prediction.brought_),
      beside_(0),
      limit_(limit),
      rows_(rows) {
  prediction.retain();
}

WorkingMemory::~WorkingMemory() {
  // May delete the prediction's account too. The chain ends there, since that account has a null
  // prediction_.
  if (prediction_ != nullptr) prediction_->release();
}

void WorkingMemory::refuse(uint64_t need) const {
  if (role_ == Role::kBlock) {
    throw BlockPastBudget("zyvo: the working memory", rows_.first, rows_.rows, need, limit_, true);
  }
  throw StatusError(ErrorCode::REQUEST_TOO_LARGE,
                    "zyvo: the prediction needs more than its working-memory allowance of " +
                        std::to_string(limit_) + " bytes (" + std::to_string(kAllowanceFactor) +
                        " x the " + std::to_string(brought_) + " bytes its request brought + " +
                        std::to_string(kAllowanceFloor) + ", besides its outputs and its blocks)");
}

// Example for a block: brought 10, beside 5, before 20, bytes 0, prediction's own 30, outputs 40
// gives 105. Other blocks are left out, so the result does not depend on how many run at once. The
// prediction's own charges are its before, so they are not added a second time.
uint64_t WorkingMemory::own_need(uint64_t before, uint64_t bytes) const {
  const WorkingMemory& root = prediction_ != nullptr ? *prediction_ : *this;
  uint64_t need =
      saturating_add(saturating_add(brought_, root.beside_), saturating_add(before, bytes));
  // A block's need counts the prediction's own charges and its outputs' beside its own; the
  // outputs' counts the prediction's; the prediction's its outputs'.
  if (role_ != Role::kPrediction) need = saturating_add(need, root.in_use());
  if (role_ != Role::kOutputs) {
    need = saturating_add(need, root.outputs_in_use_.load(std::memory_order_relaxed));
  } else if (t_beside_outputs != nullptr) {
    need = saturating_add(need, t_beside_outputs->in_use());
  }
  return need;
}

void WorkingMemory::add_to_total(uint64_t bytes) noexcept {
  WorkingMemory& root = prediction_ != nullptr ? *prediction_ : *this;
  if (role_ == Role::kOutputs) root.outputs_in_use_.fetch_add(bytes, std::memory_order_relaxed);
  // fetch_add returns the old value, so bytes is added again to get the total this charge
  // produced.
  const uint64_t now = root.total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  raise_peak(root.total_peak_, now);
}

void WorkingMemory::charge(uint64_t bytes, const void* claimant) {
  // Reserved before the check, so that parallel charges to one account cannot jointly pass its
  // limit; each failure path below takes the reservation back.
  const uint64_t before = in_use_.fetch_add(bytes, std::memory_order_relaxed);
  if (before > limit_ || bytes > limit_ - before) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    refuse(saturating_add(before, bytes));
  }
  // Counted in the need before the budget is asked, as it would be were it held.
  const uint64_t need = own_need(before, 0);
  try {
    if (role_ == Role::kBlock && rows_.defers) {
      try {
        // A null claimant keeps this block from waiting while it holds memory. Only UNAVAILABLE
        // becomes BlockDeferred: a need larger than the whole budget would not fit later either.
        MemoryBudget::process().take(bytes, nullptr, need);
      } catch (const StatusError& e) {
        if (e.code() != ErrorCode::UNAVAILABLE) throw;
        throw BlockDeferred();
      }
    } else {
      MemoryBudget::process().take(bytes, claimant, need);
    }
  } catch (...) {
    // BlockDeferred thrown above also passes through here, so the reservation is undone for it as
    // well.
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    throw;
  }
  // Peaks and totals are raised after the budget has agreed, so a refused charge leaves no trace
  // in them.
  raise_peak(peak_, before + bytes);
  add_to_total(bytes);
}

void WorkingMemory::charge_kept(uint64_t bytes) {
  const uint64_t before = in_use_.fetch_add(bytes, std::memory_order_relaxed);
  if (before > limit_ || bytes > limit_ - before) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    refuse(saturating_add(before, bytes));
  }
  try {
    // judge_need expects the complete need, so bytes is added here, unlike in charge, where take
    // adds it.
    MemoryBudget::process().judge_need(saturating_add(own_need(before, 0), bytes));
  } catch (...) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    throw;
  }
  raise_peak(peak_, before + bytes);
  add_to_total(bytes);
}

// Must be paired with charge_kept. Using credit instead would give back budget bytes that the kept
// buffer still occupies.
void WorkingMemory::credit_kept(uint64_t bytes) noexcept {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  WorkingMemory& root = prediction_ != nullptr ? *prediction_ : *this;
  if (role_ == Role::kOutputs) root.outputs_in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  root.total_.fetch_sub(bytes, std::memory_order_relaxed);
}

// bytes must equal what was charged, since the counters are unsigned and a larger value would wrap
// them.
void WorkingMemory::credit(uint64_t bytes) noexcept {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  WorkingMemory& root = prediction_ != nullptr ? *prediction_ : *this;
  if (role_ == Role::kOutputs) root.outputs_in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  root.total_.fetch_sub(bytes, std::memory_order_relaxed);
  MemoryBudget::process().give_back(bytes);
}

void WorkingMemory::release() noexcept {
  // The acquire-release order makes other threads' last uses of the account visible before it is
  // deleted. A caller must not touch the account after giving up its reference.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete this;
}

PredictionMemory* current_prediction_memory() noexcept { return t_current; }

MemoryPart* current_memory_part() noexcept { return t_part; }

WorkingMemoryScope::WorkingMemoryScope(PredictionMemory* prediction, MemoryPart* part) noexcept
    : previous_(t_current), previous_part_(t_part) {
  t_current = prediction;
  t_part = part;
}

WorkingMemoryScope::~WorkingMemoryScope() {
  t_current = previous_;
  t_part = previous_part_;
}

CallerHoldsScope::CallerHoldsScope(bool inputs, uint64_t beside) noexcept
    : previous_inputs_(std::exchange(t_inputs_held, inputs)),
      previous_beside_(std::exchange(t_held_beside, beside)) {}

CallerHoldsScope::~CallerHoldsScope() {
  t_inputs_held = previous_inputs_;
  t_held_beside = previous_beside_;
}

PredictionMemory::PredictionMemory(const TensorMap& inputs)
    : brought_(brought_bytes(inputs)), beside_(t_held_beside) {
  // Small requests stay off the shared counter, as small allocations do; a caller that holds
  // the request's bytes has taken them already.
  if (brought_ >= kChargedBytes && !t_inputs_held) {
    try {
      MemoryBudget::process().take(brought_, this, beside_);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the waiting place must be given up
      // here. The thread's current prediction has not been changed yet.
      MemoryBudget::process().leave(this);
      throw;
    }
    holds_brought_ = true;
  }
  previous_ = t_current;
  previous_part_ = t_part;
  t_current = this;
  // A prediction started inside a block must not charge that outer block, so it begins with no
  // part.
  t_part = nullptr;
}

PredictionMemory::~PredictionMemory() {
  t_current = previous_;
  t_part = previous_part_;
  MemoryBudget::process().leave(this);
  if (holds_brought_) MemoryBudget::process().give_back(brought_);
  // Drops the owner's reference only. Charged buffers still alive, and the outputs' account, hold
  // their own and keep the account until they are done.
  if (WorkingMemory* account = account_.load(std::memory_order_acquire)) account->release();
}

namespace {

// The account in `slot`, made by `make` on first use; another thread that makes it first wins.
template <typename Make>
WorkingMemory& made_once(std::atomic<WorkingMemory*>& slot, Make&& make) {
  WorkingMemory* account = slot.load(std::memory_order_acquire);
  if (account != nullptr) return *account;
  WorkingMemory* made = make();
  // If another thread won, the failed exchange has put its account into the local pointer. The
  // loser's unused account is released, which for a part also drops its reference on the
  // prediction.
  if (slot.compare_exchange_strong(account, made, std::memory_order_acq_rel)) return *made;
  made->release();
  return *account;
}

}  // namespace

WorkingMemory& PredictionMemory::account() {
  return made_once(account_, [this] { return new WorkingMemory(brought_, beside_); });
}

PredictionMemory::Outputs::~Outputs() {
  if (WorkingMemory* account = account_.load(std::memory_order_acquire)) account->release();
}

WorkingMemory& PredictionMemory::Outputs::account() {
  // Asking the owner for its account makes that one first if needed, so a part always has a
  // prediction's account to charge.
  return made_once(account_, [this] { return new WorkingMemory(owner_.account()); });
}

BlockMemory::BlockMemory(uint64_t limit, const BlockRows& rows) noexcept
    : limit_(limit), rows_(rows), prediction_(t_current), scope_(t_current, this) {}

BlockMemory::~BlockMemory() {
  if (WorkingMemory* account = account_.load(std::memory_order_acquire)) account->release();
}

// Needs a non-null prediction_; current_account ensures this by testing t_current before it asks
// the part.
WorkingMemory& BlockMemory::account() {
  return made_once(account_,
                   [this] { return new WorkingMemory(prediction_->account(), limit_, rows_); });
}

uint64_t BlockMemory::in_use() const {
  const WorkingMemory* account = account_.load(std::memory_order_acquire);
  // A block that charged nothing reports 0 here without an account being made for the question.
  return account == nullptr ? 0 : account->in_use();
}

uint64_t PredictionMemory::Outputs::in_use() const {
  const WorkingMemory* account = account_.load(std::memory_order_acquire);
  return account == nullptr ? 0 : account->in_use();
}

uint64_t BlockMemory::peak() const {
  const WorkingMemory* account = account_.load(std::memory_order_acquire);
  return account == nullptr ? 0 : account->peak();
}

OutputsScope::OutputsScope() noexcept
    : previous_beside_(std::exchange(t_beside_outputs, t_part)),
      scope_(t_current, t_current != nullptr ? &t_current->outputs() : nullptr) {}

OutputsScope::~OutputsScope() { t_beside_outputs = previous_beside_; }

namespace {

// What rows [start, end) of `t` bring, as brought_bytes counts a whole tensor.
uint64_t brought_by_rows(const Tensor& t, int64_t start, int64_t end) {
  const int64_t rows = std::max(t.rows, 0);
  start = std::clamp<int64_t>(start, 0, rows);
  // Clamping to start turns a reversed range into an empty one: with 10 rows, [8, 15) becomes [8,
  // 10) and [12, 15) becomes [10, 10).
  end = std::clamp<int64_t>(end, start, rows);
  const uint64_t cols = t.cols > 0 ? static_cast<uint64_t>(t.cols) : 0;
  if (t.dtype == DataType::STRING || t.dtype == DataType::BYTES) {
    const std::vector<std::string>& strings = t.str_data();
    // Strings are stored row by row: with 3 columns, rows [2, 4) cover indexes 6 to 11. The cap
    // keeps the loop inside a list shorter than the shape says.
    const uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(start) * cols, strings.size());
    const uint64_t last = std::min<uint64_t>(static_cast<uint64_t>(end) * cols, strings.size());
    uint64_t total = 0;
    for (uint64_t k = first; k < last; ++k) total += sizeof(std::string) + strings[k].size();
    return total;
  }
  if (t.layout == TensorLayout::SPARSE_CSR && t.extras && t.extras->csr) {
    const Tensor::Csr& csr = *t.extras->csr;
    // Row end is closed by indptr[end], so end + 1 entries are needed before the reads below.
    if (csr.indptr.size() < static_cast<size_t>(end) + 1) return 0;
    const uint64_t cells = static_cast<uint64_t>(std::max(csr.indptr[end] - csr.indptr[start], 0));
    const uint64_t elem = Tensor::elem_size(t.dtype);
    // With indptr {0, 2, 5, 9}, rows [1, 3) hold 9 - 2 = 7 cells. At 4 bytes an element that is 7
    // x 8 for values and column indexes, plus 2 x 4 for row pointers: 64 bytes.
    return cells * (elem + sizeof(int32_t)) + static_cast<uint64_t>(end - start) * sizeof(int32_t);
  }
  return saturating_mul(static_cast<uint64_t>(end - start) * cols, Tensor::elem_size(t.dtype));
}

}  // namespace

uint64_t brought_bytes(const TensorMap& inputs) {
  uint64_t total = 0;
  for (const auto& [name, t] : inputs) {
    if (t.layout == TensorLayout::SPARSE_CSR && t.extras && t.extras->csr &&
        t.dtype != DataType::STRING && t.dtype != DataType::BYTES) {
      const Tensor::Csr& csr = *t.extras->csr;
      // All row pointers count here, including the closing one, so the shares of separate row
      // ranges can add up to slightly less than this total.
      total += csr.values.size() + (csr.indices.size() + csr.indptr.size()) * sizeof(int32_t);
      continue;
    }
    total = saturating_add(total, brought_by_rows(t, 0, t.rows));
  }
  return total;
}

uint64_t brought_bytes_of_rows(const TensorMap& inputs, int start, int end) {
  uint64_t total = 0;
  for (const auto& [name, t] : inputs)
    total = saturating_add(total, brought_by_rows(t, start, end));
  return total;
}

void hand_over_charges(Tensor& t) noexcept {
  credit_charge(t.store.account, t.store.nbytes);
  // A null account makes a later credit_charge do nothing, so freeing t cannot credit the same
  // bytes twice.
  t.store.account = nullptr;
  if (!t.extras) return;
  credit_charge(t.extras->strings_account, t.extras->strings_charged);
  t.extras->strings_account = nullptr;
  t.extras->strings_charged = 0;
}

WorkingMemory* current_account(uint64_t bytes) {
  if (bytes < kChargedBytes || t_current == nullptr) return nullptr;
  return t_part != nullptr ? &t_part->account() : &t_current->account();
}

WorkingMemory* charge_current(uint64_t bytes) {
  WorkingMemory* account = current_account(bytes);
  if (account == nullptr) return nullptr;
  // Comes before the charge, so leaving by an exception here leaves nothing to credit.
  stop_if_overtaken();
  // The claimant is the PredictionMemory, the same pointer its destructor passes to leave, even
  // when a part is charged. retain follows the charge so that a throw leaves no stray reference.
  account->charge(bytes, t_current);
  account->retain();
  return account;
}

}  // namespace zyvo::rt::impl
