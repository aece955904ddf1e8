// The aggregation scale of a tree ensemble: turns the summed tree contributions of an output block
// into an average or a vote share. Called by the prediction driver before the post-transform.
// Touches only the caller's block and reads the model: safe from any thread.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Multiplies every one of the rows x cols values (base scores included) by the aggregation's
// factor: AVERAGE 1/n_trees, WEIGHTED_AVERAGE 1/sum(tree_weights) when that sum is above 0,
// SOFT_VOTE cols/n_trees. Every other aggregation, and a factor that does not apply, leaves the
// block unchanged.
template <FloatOrDouble T>
void apply_aggregation_scale(T* data, int rows, int cols, const TreeEnsembleModel<T>& model) {
  T factor = 1;
  switch (model.aggregation) {
    case AggregationKind::AVERAGE:
      if (model.n_trees < 1) return;
      factor = T(1) / static_cast<T>(model.n_trees);
      break;
    case AggregationKind::WEIGHTED_AVERAGE: {
      if (model.tree_weights.empty()) return;
      T sum = 0;
      for (T w : model.tree_weights) sum += w;
      if (!(sum > T(0))) return;
      factor = T(1) / sum;
      break;
    }
    case AggregationKind::SOFT_VOTE:
      if (cols < 1 || model.n_trees < 1) return;
      factor = static_cast<T>(cols) / static_cast<T>(model.n_trees);
      break;
    default:
      return;
  }
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i) data[i] *= factor;
}

}  // namespace zyvo::rt::impl
