// Row blocks: the rows of a request whose values follow them run in blocks of at most B rows, in
// row order; the model's pool takes them in turn. The graph executor runs its predictions through
// here. What a block's run does with its rows is the caller's; this decides which blocks run
// where, cuts a block past its budget into smaller ones, and reports the failure of the earliest
// rows, so that what a request gets does not depend on the pool. One call per prediction; the
// caller's function is called on the pool's threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/graph/thread_pool.h"

namespace zyvo::rt::impl {

// Rows per block for a model whose nodes' fixed widths take `row_bytes` per row: as many as
// fill `target`, within [1, max_rows].
int block_rows_for(uint64_t row_bytes, uint64_t target, int max_rows);

// The rows of the first block, which runs before any other: at most this many (and B).
inline constexpr int kFirstBlockRows = 64;

// How the blocks of one prediction run.
struct BlockPlan {
  int rows = 0;                // the request's
  int block_rows = 1;          // B
  ThreadPool* pool = nullptr;  // null, or fewer than two workers: every block on the calling thread
  // Where each of the requests the rows answer begins (merged_requests.h); empty: one request.
  std::vector<int> request_starts;
};

// The blocks of `plan` in row order: each request's rows cut as they would be alone, into a
// first block of min(B, kFirstBlockRows) rows, then blocks of B rows (the last one shorter).
std::vector<std::pair<int, int>> plan_blocks(const BlockPlan& plan);

// Runs run_block(start, end, defers) over rows [0, plan.rows) in the blocks of plan_blocks.
//  1. The first block runs on the calling thread before any other, so that what it tells (the
//     widths of the outputs) is known before the rest run, and that what the rest are judged
//     with is the same on every pool; it is short, so that the pool waits little for it.
//  2. The others run on the pool's workers, each taking the next block in row order (`defers`
//     true: a block that finds the server's budget short throws BlockDeferred, and no new block
//     starts), or on the calling thread in order. Deferred blocks then run on the calling thread,
//     in row order, waiting for the budget as a prediction does.
//  3. A block of more than one row that throws BlockPastBudget runs again as its two halves, in
//     order; a block of one row that throws it fails.
//  4. A failing block stops every block after it from starting, and those of later rows already
//     running at their next charge (BlockOvertaken); when all that started have ended, the
//     failure of the earliest rows is rethrown (blocks before it always run), so the failure
//     reported is the one a run over the blocks in order meets first, and its cost is about what
//     that run pays.
void run_row_blocks(const BlockPlan& plan,
                    const std::function<void(int start, int end, bool defers)>& run_block);

}  // namespace zyvo::rt::impl
