#include "runtime/models/tree/tree_predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "runtime/core/thread_scratch.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/tree/aggregation_scale.h"
#include "runtime/models/tree/nan_scan.h"
#include "runtime/models/tree/tree_batch_walk.h"
#include "runtime/models/tree/tree_block_walk.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {
namespace {

template <FloatOrDouble T>
bool is_unweighted_sum(const TreeEnsembleModel<T>& model) {
  return model.aggregation == AggregationKind::SUM && model.tree_weights.empty();
}

// An unweighted average adds what an unweighted sum adds, then scales the block.
template <FloatOrDouble T>
bool is_unweighted_average(const TreeEnsembleModel<T>& model) {
  return model.aggregation == AggregationKind::AVERAGE && model.tree_weights.empty();
}

template <FloatOrDouble T>
bool is_single_output(const TreeEnsembleModel<T>& model) {
  return model.n_outputs <= 1 && model.tree_group.empty();
}

template <FloatOrDouble T>
int tree_column(const TreeEnsembleModel<T>& model, size_t t) {
  return t < model.tree_group.size() ? model.tree_group[t] : 0;
}

template <FloatOrDouble T>
void init_output(const TreeEnsembleModel<T>& model, int rows, T* out) {
  const int cols = model.n_outputs;
  const int64_t cells = static_cast<int64_t>(rows) * cols;
  if (model.aggregation == AggregationKind::MIN || model.aggregation == AggregationKind::MAX) {
    const T start = model.aggregation == AggregationKind::MIN ? std::numeric_limits<T>::max()
                                                              : std::numeric_limits<T>::lowest();
    std::fill(out, out + cells, start);
    return;
  }
  if (model.base_scores.empty()) {
    std::fill(out, out + cells, T(0));
  } else if (model.base_scores.size() == 1) {
    std::fill(out, out + cells, model.base_scores[0]);
  } else {
    // The converter guarantees one base score per output.
    const size_t n = std::min(model.base_scores.size(), static_cast<size_t>(cols));
    for (int r = 0; r < rows; ++r) {
      T* row = out + static_cast<int64_t>(r) * cols;
      std::fill(row, row + cols, T(0));
      std::copy(model.base_scores.begin(), model.base_scores.begin() + n, row);
    }
  }
}

// Merges w * score[r] into cell (r, column) of every row by the aggregation.
template <FloatOrDouble T>
void merge_scores(AggregationKind aggregation, T w, const T* score, int rows, T* out, int cols,
                  int column) {
  T* cell = out + column;
  if (aggregation == AggregationKind::MIN) {
    for (int r = 0; r < rows; ++r, cell += cols) {
      const T v = w * score[r];
      if (v < *cell) *cell = v;
    }
  } else if (aggregation == AggregationKind::MAX) {
    for (int r = 0; r < rows; ++r, cell += cols) {
      const T v = w * score[r];
      if (v > *cell) *cell = v;
    }
  } else if (cols == 1) {
    // The weighted contribution is rounded before it is added (no fused multiply-add), as
    // scikit-learn's and XGBoost's own sums of scaled trees do.
    for (int r = 0; r < rows; ++r) out[r] = out[r] + w * score[r];
  } else {
    for (int r = 0; r < rows; ++r, cell += cols) *cell = *cell + w * score[r];
  }
}

// Tag of the per-thread score of one tree per row, reset before each tree.
struct TreeScores;

// What a tree's scores start from: -0 adds nothing to any value, -0 included, so a score is its
// leaf's value bit for bit and each cell takes the same additions as in the walks that add
// leaves to the output directly (a +0 start would turn a -0 leaf into +0).
template <FloatOrDouble T>
constexpr T kNoContribution = T(-0.0);

template <FloatOrDouble T>
void general_loop(const TreeEnsembleModel<T>& model, const T* X, int rows, int stride, T* out,
                  const ValueStore* store) {
  ScratchBuffer<T> scores = thread_scratch<T, TreeScores>(static_cast<size_t>(rows > 0 ? rows : 0));
  const int cols = model.n_outputs;
  for (size_t t = 0; t < model.trees.size(); ++t) {
    const FlatTree<T>& tree = model.trees[t];
    const T w = model.tree_weights.empty() ? T(1) : model.tree_weights[t];
    if (tree.leaf_width == 1) {
      const int column = tree_column(model, t);
      std::fill(scores.begin(), scores.end(), kNoContribution<T>);
      walk_tree_batch(tree, X, rows, stride, store, scores.data(), column);
      merge_scores(model.aggregation, w, scores.data(), rows, out, cols, column);
      continue;
    }
    for (int k = 0; k < tree.leaf_width; ++k) {
      std::fill(scores.begin(), scores.end(), kNoContribution<T>);
      walk_tree_batch(tree, X, rows, stride, store, scores.data(), k);
      merge_scores(model.aggregation, w, scores.data(), rows, out, cols, k);
    }
  }
}

template <FloatOrDouble T>
void direct_per_tree(const TreeEnsembleModel<T>& model, const T* X, int rows, int stride, T* out,
                     const ValueStore* store) {
  for (const FlatTree<T>& tree : model.trees) walk_tree_batch(tree, X, rows, stride, store, out, 0);
}

template <FloatOrDouble T>
void one_row_loop(const TreeEnsembleModel<T>& model, const T* row, bool has_nan, T* out,
                  const ValueStore* store) {
  if (is_single_output(model)) {
    for (const FlatTree<T>& tree : model.trees) {
      out[0] += tree.leaf_value[traverse_single(tree, row, has_nan, store)];
    }
    return;
  }
  for (size_t t = 0; t < model.trees.size(); ++t) {
    const FlatTree<T>& tree = model.trees[t];
    const int leaf = traverse_single(tree, row, has_nan, store);
    if (tree.leaf_width == 1) {
      out[tree_column(model, t)] += tree.leaf_value[leaf];
      continue;
    }
    const T* values = tree.leaf_vector.data() + tree.leaf_vector_index[leaf];
    for (int j = 0; j < tree.leaf_width; ++j) out[j] += values[j];
  }
}

// One partial sum per task, a cache line apart so that no two tasks write the same line.
template <FloatOrDouble T>
struct alignas(64) PartialSum {
  T sum = kNoContribution<T>;
};

template <FloatOrDouble T>
void tree_parallel_sum(const TreeEnsembleModel<T>& model, const T* row, bool has_nan, T* out,
                       const ValueStore* store, ThreadPool* pool) {
  const int chunks = pool != nullptr ? std::max(pool->num_workers(), 1) : 1;
  const int n_trees = static_cast<int>(model.trees.size());
  std::vector<PartialSum<T>> slots(chunks);
  // A single-output ensemble's forest sends every tree to column 0, the chunk's own sum here.
  const bool forest_usable = !has_nan && model.forest.built;
  const std::function<void(int)> tree_chunk_task = [&](int k) {
    const int begin = static_cast<int>(static_cast<int64_t>(k) * n_trees / chunks);
    const int end = static_cast<int>(static_cast<int64_t>(k + 1) * n_trees / chunks);
    T sum = kNoContribution<T>;
    if (forest_usable) {
      // The same leaves, added in the same order, as the loop below; the forest's records only
      // make each step cheaper.
      if (model.forest.le_only) {
        traverse_forest_range<T, true>(model.forest, row, begin, end, &sum);
      } else {
        traverse_forest_range<T, false>(model.forest, row, begin, end, &sum);
      }
    } else {
      for (int t = begin; t < end; ++t) {
        const FlatTree<T>& tree = model.trees[t];
        sum += tree.leaf_value[traverse_single(tree, row, has_nan, store)];
      }
    }
    slots[k].sum = sum;
  };
  if (pool != nullptr) {
    // Runs on the calling thread when the pool is busy or this is one of its own workers.
    pool->parallel_for(chunks, tree_chunk_task);
  } else {
    for (int k = 0; k < chunks; ++k) tree_chunk_task(k);
  }
  T total = out[0];
  for (const PartialSum<T>& slot : slots) total += slot.sum;
  out[0] = total;
}

template <FloatOrDouble T>
void run_strategy(const TreeEnsembleModel<T>& model, const T* X, int rows, int stride, T* out,
                  const ValueStore* store, ThreadPool* pool, bool has_nan, TreeStrategy strategy) {
  switch (strategy) {
    case TreeStrategy::GENERAL_LOOP:
      general_loop(model, X, rows, stride, out, store);
      break;
    case TreeStrategy::TREE_PARALLEL_SUM:
      tree_parallel_sum(model, X, has_nan, out, store, pool);
      break;
    case TreeStrategy::FOREST_ONE_ROW:
      if (model.forest.le_only) {
        traverse_forest_n1<T, true>(model.forest, X, out);
      } else {
        traverse_forest_n1<T, false>(model.forest, X, out);
      }
      break;
    case TreeStrategy::ONE_ROW_LOOP:
      one_row_loop(model, X, has_nan, out, store);
      break;
    case TreeStrategy::DIRECT_PER_TREE:
      direct_per_tree(model, X, rows, stride, out, store);
      break;
    case TreeStrategy::SINGLE_OUTPUT_BLOCK:
    case TreeStrategy::GROUPED_BLOCK: {
      bool le = false;
      is_simple_ensemble(model, &le);
      if (strategy == TreeStrategy::SINGLE_OUTPUT_BLOCK) {
        single_output_block_walk(model, X, rows, out, stride, has_nan, le);
      } else {
        grouped_block_walk(model, X, rows, out, stride, has_nan, le);
      }
      break;
    }
  }
  // Every strategy but the general loop serves plain sums only, for which the scale is a no-op.
  apply_aggregation_scale(out, rows, model.n_outputs, model);
  apply_post_transform(out, rows, model.n_outputs, model.post_transform);
}

int effective_stride(int stride, int n_features) { return stride > 0 ? stride : n_features; }

// The rows a model's walks read. The branch-free walks read a leaf's feature 0 (its index
// clamped) of every row they sweep; a model whose trees are all leaves may be fed rows of no
// columns, so it reads one zero row in place of every row.
template <FloatOrDouble T>
const T* readable_rows(const TreeEnsembleModel<T>& model, const T* X, int* stride) {
  static constexpr T kZeroRow[1] = {T(0)};
  if (!model.reads_no_value) return X;
  *stride = 0;
  return kZeroRow;
}

template <FloatOrDouble T>
bool scan_for_nan(const T* X, int rows, int stride) {
  if (rows <= 0 || stride <= 0) return false;
  return contains_nan(X, static_cast<int64_t>(rows) * stride);
}

}  // namespace

template <FloatOrDouble T>
bool is_simple_ensemble(const TreeEnsembleModel<T>& model, bool* le) {
  // A built forest has exactly these conditions (and a branch node somewhere, which makes the
  // trees' comparison mode and the forest's agree).
  if (model.forest.built) {
    *le = model.forest.le_only;
    return true;
  }
  bool all_lt = true;
  bool all_le = true;
  for (const FlatTree<T>& tree : model.trees) {
    if (tree.leaf_width != 1 || tree.has_complex) return false;
    all_lt = all_lt && tree.lt_only;
    all_le = all_le && tree.le_only;
    if (!all_lt && !all_le) return false;
  }
  *le = all_le;
  return true;
}

template <FloatOrDouble T>
TreeStrategy choose_tree_strategy(const TreeEnsembleModel<T>& model, int rows, bool has_nan,
                                  const ThreadPool* pool) {
  bool le = false;
  if (!is_unweighted_sum(model)) {
    // The blocked walks add every tree's value in tree order, as the general loop's merge does
    // with a weight of 1, and the scale follows: a batch of a random forest's averaged trees
    // takes them too.
    if (rows != 1 && is_unweighted_average(model) && is_simple_ensemble(model, &le)) {
      return is_single_output(model) ? TreeStrategy::SINGLE_OUTPUT_BLOCK
                                     : TreeStrategy::GROUPED_BLOCK;
    }
    return TreeStrategy::GENERAL_LOOP;
  }
  const bool forest_usable = !has_nan && model.forest.built;
  if (is_single_output(model)) {
    if (rows == 1) {
      if (pool != nullptr && pool->num_workers() >= 2 && model.n_trees >= kTreeParallelMinTrees) {
        return TreeStrategy::TREE_PARALLEL_SUM;
      }
      return forest_usable ? TreeStrategy::FOREST_ONE_ROW : TreeStrategy::ONE_ROW_LOOP;
    }
    return is_simple_ensemble(model, &le) ? TreeStrategy::SINGLE_OUTPUT_BLOCK
                                          : TreeStrategy::DIRECT_PER_TREE;
  }
  if (rows == 1) return forest_usable ? TreeStrategy::FOREST_ONE_ROW : TreeStrategy::ONE_ROW_LOOP;
  return is_simple_ensemble(model, &le) ? TreeStrategy::GROUPED_BLOCK : TreeStrategy::GENERAL_LOOP;
}

template <FloatOrDouble T>
void predict_with_strategy(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                           const ValueStore* store, int stride, ThreadPool* pool,
                           TreeStrategy strategy) {
  init_output(model, rows, out);
  if (rows <= 0) return;
  int s = effective_stride(stride, model.n_features);
  X = readable_rows(model, X, &s);
  const bool has_nan = scan_for_nan(X, rows, s);
  run_strategy(model, X, rows, s, out, store, pool, has_nan, strategy);
}

template <FloatOrDouble T>
void predict_impl(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                  const ValueStore* store, int stride, ThreadPool* pool) {
  init_output(model, rows, out);
  if (rows <= 0) return;
  int s = effective_stride(stride, model.n_features);
  X = readable_rows(model, X, &s);
  const bool has_nan = scan_for_nan(X, rows, s);
  const TreeStrategy strategy = choose_tree_strategy(model, rows, has_nan, pool);
  run_strategy(model, X, rows, s, out, store, pool, has_nan, strategy);
}

#define ZYVO_TREE_PREDICT(T)                                                                       \
  template void predict_impl<T>(const TreeEnsembleModel<T>&, const T*, int, T*, const ValueStore*, \
                                int, ThreadPool*);                                                 \
  template bool is_simple_ensemble<T>(const TreeEnsembleModel<T>&, bool*);                         \
  template TreeStrategy choose_tree_strategy<T>(const TreeEnsembleModel<T>&, int, bool,            \
                                                const ThreadPool*);                                \
  template void predict_with_strategy<T>(const TreeEnsembleModel<T>&, const T*, int, T*,           \
                                         const ValueStore*, int, ThreadPool*, TreeStrategy);
ZYVO_TREE_PREDICT(float)
ZYVO_TREE_PREDICT(double)
#undef ZYVO_TREE_PREDICT

}  // namespace zyvo::rt::impl
