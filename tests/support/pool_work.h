// Whether a prediction of a model hands row blocks to its pool: a test that compares pools
// checks it, so that its runs on more than one thread are not runs on the calling thread alone.
// Header-only.
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/graph/graph_executor.h"
#include "runtime/graph/model_base.h"
#include "runtime/graph/row_blocks.h"

namespace zyvo::rt::testing {

// Whether `model`'s pool takes some of the blocks of a request of `rows` rows: a pool of two
// workers or more, rows enough for its min_rows_per_worker, and two blocks or more after the
// first (row_blocks.h: the first, of min(B, kFirstBlockRows) rows, runs alone on the calling
// thread, and one block left after it runs there too).
inline bool pool_takes_blocks(const impl::ModelBase& model, int rows) {
  const auto* executor = dynamic_cast<const impl::GraphExecutor*>(&model);
  if (executor == nullptr || !executor->pool) return false;
  const int workers = executor->pool->num_workers();
  if (workers < 2 || int64_t{rows} < int64_t{workers} * executor->min_rows_per_worker) {
    return false;
  }
  const int block = executor->block_rows();
  const int first = std::min({block, impl::kFirstBlockRows, rows});
  return (rows - first + block - 1) / block >= 2;
}

}  // namespace zyvo::rt::testing
