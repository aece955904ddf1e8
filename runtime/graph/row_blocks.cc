#include "runtime/graph/row_blocks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/core/block_budget.h"

namespace zyvo::rt::impl {

int block_rows_for(uint64_t row_bytes, uint64_t target, int max_rows) {
  const int most = std::max(max_rows, 1);
  if (row_bytes == 0) return most;
  const uint64_t fit = target / row_bytes;
  return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(most)));
}

namespace {

// The state of one run over the blocks, shared by the threads that run them.
class BlockRun {
 public:
  BlockRun(const BlockPlan& plan, const std::function<void(int, int, bool)>& run_block)
      : plan_(plan), run_block_(run_block) {}

  void run() {
    const int rows = plan_.rows;
    const int block = std::max(plan_.block_rows, 1);
    const int first = std::min({block, kFirstBlockRows, rows});
    run_range(0, first, false);
    // Block k (k >= 1) covers [first + (k - 1) * B, ...).
    const int64_t rest = rows - first;
    const int later = static_cast<int>((rest + block - 1) / block);
    auto start_of = [&](int k) { return static_cast<int>(first + int64_t{k} * block); };
    auto end_of = [&](int k) {
      return static_cast<int>(std::min<int64_t>(start_of(k) + int64_t{block}, rows));
    };
    const int workers = plan_.pool != nullptr ? plan_.pool->num_workers() : 0;
    if (later > 1 && workers >= 2 && !failed()) {
      std::atomic<int> next{0};
      plan_.pool->parallel_for(std::min(workers, later), [&](int) {
        for (;;) {
          if (deferring_.load(std::memory_order_relaxed)) return;
          const int k = next.fetch_add(1, std::memory_order_relaxed);
          if (k >= later || !may_start(start_of(k))) return;
          run_range(start_of(k), end_of(k), true);
        }
      });
      // What was never taken, or gave way, runs here, in row order.
      std::vector<std::pair<int, int>> left = std::move(deferred_);
      for (int k = std::min(next.load(), later); k < later; ++k)
        left.emplace_back(start_of(k), end_of(k));
      std::sort(left.begin(), left.end());
      for (const auto& [start, end] : left) {
        if (may_start(start)) run_range(start, end, false);
      }
    } else {
      for (int k = 0; k < later && may_start(start_of(k)); ++k) {
        run_range(start_of(k), end_of(k), false);
      }
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_ != nullptr;
  }

  // Whether a block that starts at `start` may start: no failure at an earlier row.
  bool may_start(int start) {
    std::lock_guard lock(mutex_);
    return failure_ == nullptr || start < failure_start_;
  }

  void run_range(int start, int end, bool defers) {
    try {
      run_block_(start, end, defers);
    } catch (const BlockPastBudget&) {
      if (end - start <= 1) {
        fail(start);
        return;
      }
      const int middle = start + (end - start) / 2;
      run_range(start, middle, defers);
      if (may_start(middle)) run_range(middle, end, defers);
    } catch (const BlockDeferred&) {
      deferring_.store(true, std::memory_order_relaxed);
      std::lock_guard lock(mutex_);
      deferred_.emplace_back(start, end);
    } catch (...) {
      fail(start);
    }
  }

  // Called inside a catch handler: keeps the failure of the earliest rows.
  void fail(int start) {
    std::lock_guard lock(mutex_);
    if (failure_ != nullptr && failure_start_ <= start) return;
    failure_ = std::current_exception();
    failure_start_ = start;
  }

  const BlockPlan& plan_;
  const std::function<void(int, int, bool)>& run_block_;
  std::atomic<bool> deferring_{false};
  std::mutex mutex_;
  std::exception_ptr failure_;
  int failure_start_ = 0;
  std::vector<std::pair<int, int>> deferred_;
};

}  // namespace

void run_row_blocks(const BlockPlan& plan,
                    const std::function<void(int start, int end, bool defers)>& run_block) {
  if (plan.rows <= 0) return;
  BlockRun(plan, run_block).run();
}

}  // namespace zyvo::rt::impl
