#include "runtime/graph/row_blocks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/core/block_buffers.h"

namespace zyvo::rt::impl {

int block_rows_for(uint64_t row_bytes, uint64_t target, int max_rows) {
  const int most = std::max(max_rows, 1);
  if (row_bytes == 0) return most;
  const uint64_t fit = target / row_bytes;
  return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(most)));
}

std::vector<std::pair<int, int>> plan_blocks(const BlockPlan& plan) {
  std::vector<std::pair<int, int>> blocks;
  const int block = std::max(plan.block_rows, 1);
  std::vector<int> starts = plan.request_starts;
  if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
  for (size_t i = 0; i < starts.size(); ++i) {
    const int begin = std::clamp(starts[i], 0, plan.rows);
    const int end = i + 1 < starts.size() ? std::clamp(starts[i + 1], begin, plan.rows) : plan.rows;
    if (begin >= end) continue;
    const int first = std::min({block, kFirstBlockRows, end - begin});
    blocks.emplace_back(begin, begin + first);
    for (int64_t at = int64_t{begin} + first; at < end; at += block) {
      blocks.emplace_back(static_cast<int>(at),
                          static_cast<int>(std::min<int64_t>(at + block, end)));
    }
  }
  return blocks;
}

namespace {

// The state of one run over the blocks, shared by the threads that run them.
class BlockRun {
 public:
  BlockRun(const BlockPlan& plan, const std::function<void(int, int, bool)>& run_block)
      : plan_(plan), run_block_(run_block) {}

  void run() {
    // The calling thread's block memory, kept from block to block (block_buffers.h).
    const BlockBuffers buffers;
    const std::vector<std::pair<int, int>> blocks = plan_blocks(plan_);
    if (blocks.empty()) return;
    run_range(blocks.front().first, blocks.front().second, false);
    const int later = static_cast<int>(blocks.size()) - 1;
    const int workers = plan_.pool != nullptr ? plan_.pool->num_workers() : 0;
    if (later > 1 && workers >= 2 && !failed()) {
      std::atomic<int> next{0};
      plan_.pool->parallel_for(std::min(workers, later), [&](int) {
        const BlockBuffers worker_buffers;  // this worker's, for the blocks it takes
        for (;;) {
          if (deferring_.load(std::memory_order_relaxed)) return;
          const int k = next.fetch_add(1, std::memory_order_relaxed);
          if (k >= later || !may_start(blocks[k + 1].first)) return;
          run_range(blocks[k + 1].first, blocks[k + 1].second, true);
        }
      });
      // What was never taken, or gave way, runs here, in row order.
      std::vector<std::pair<int, int>> left = std::move(deferred_);
      for (int k = std::min(next.load(), later); k < later; ++k) left.push_back(blocks[k + 1]);
      std::sort(left.begin(), left.end());
      for (const auto& [start, end] : left) {
        if (may_start(start)) run_range(start, end, false);
      }
    } else {
      for (int k = 1; k <= later && may_start(blocks[k].first); ++k) {
        run_range(blocks[k].first, blocks[k].second, false);
      }
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  bool failed() const { return failed_from_.load(std::memory_order_acquire) != INT_MAX; }

  // Whether a block that starts at `start` may start: no failure at an earlier row.
  bool may_start(int start) const { return failed_from_.load(std::memory_order_acquire) >= start; }

  void run_range(int start, int end, bool defers) {
    if (BlockBuffers* buffers = BlockBuffers::current()) buffers->next_block();
    try {
      const BlockStopScope stop(&failed_from_, start);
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
    } catch (const BlockOvertaken&) {
      // A block of earlier rows failed: that failure is the prediction's, and this block's work
      // stops here.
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
    failed_from_.store(start, std::memory_order_release);
  }

  const BlockPlan& plan_;
  const std::function<void(int, int, bool)>& run_block_;
  std::atomic<bool> deferring_{false};
  // The earliest row at which a block failed (INT_MAX: none): blocks of later rows stop.
  std::atomic<int> failed_from_{INT_MAX};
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
