#include "runtime/models/tree/tree_predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/core/thread_scratch.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/tree/aggregation_scale.h"
#include "runtime/models/tree/compact_walk.h"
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

// Trees walked side by side by the one-row walk over compact records.
constexpr int kOneRowLanes = 8;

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

// Tag of the per-thread leaf records of a one-row walk, one per tree.
struct OneRowLeaves;

// The leaf records that `row` reaches in the trees laid out in compact records (with NaN in the
// row only those that route missing values), walked side by side; -1 for every other tree.
template <FloatOrDouble T>
void compact_one_row_leaves(const TreeEnsembleModel<T>& model, const T* row, bool has_nan,
                            int32_t* leaves) {
  const CompactForest<T>& compact = model.compact;
  const int n_trees = static_cast<int>(model.trees.size());
  std::fill(leaves, leaves + n_trees, -1);
  auto start = [&](int t) {
    const CompactTree& tree = compact.trees[t];
    const bool walk = tree.laid_out && (!has_nan || tree.routes_missing);
    return std::pair<int32_t, const T*>(walk ? tree.root : -1, row);
  };
  auto on_leaf = [&](int t, int32_t leaf) { leaves[t] = leaf; };
  if (has_nan) {
    walk_compact<T, CompactCompare::PER_RECORD, true, kOneRowLanes>(compact, n_trees, start,
                                                                    on_leaf);
  } else {
    walk_compact<T, CompactCompare::PER_RECORD, false, kOneRowLanes>(compact, n_trees, start,
                                                                     on_leaf);
  }
}

// Adds every tree's contribution for one row to out in tree order: trees laid out in compact
// records are walked side by side first (their leaves found in any order), the others one by one
// with traverse_single as the sums reach them.
template <FloatOrDouble T>
void one_row_loop(const TreeEnsembleModel<T>& model, const T* row, bool has_nan, T* out,
                  const ValueStore* store) {
  const size_t n_trees = model.trees.size();
  ScratchBuffer<int32_t> leaves =
      thread_scratch<int32_t, OneRowLeaves>(model.compact.built ? n_trees : 0);
  if (model.compact.built) compact_one_row_leaves(model, row, has_nan, leaves.data());
  const CompactNode<T>* records = model.compact.nodes.data();
  const bool single_output = is_single_output(model);
  for (size_t t = 0; t < n_trees; ++t) {
    const FlatTree<T>& tree = model.trees[t];
    const int32_t record = model.compact.built ? leaves[t] : -1;
    if (tree.leaf_width == 1) {
      const T value = record >= 0 ? records[record].threshold
                                  : tree.leaf_value[traverse_single(tree, row, has_nan, store)];
      out[single_output ? 0 : tree_column(model, t)] += value;
      continue;
    }
    const T* values = record >= 0
                          ? model.compact.leaf_vectors.data() + records[record].child
                          : tree.leaf_vector.data() +
                                tree.leaf_vector_index[traverse_single(tree, row, has_nan, store)];
    for (int j = 0; j < tree.leaf_width; ++j) out[j] += values[j];
  }
}

// Tag of the per-thread leaf values of the tree-parallel sum, one per tree.
struct TreeLeafValues;

// The one-row sum of a large single-output ensemble spread over the pool by trees: each task
// writes the leaf values of its trees, and the caller adds them in model order, so that the sum
// has the bits of the one-row loop whatever the pool.
template <FloatOrDouble T>
void tree_parallel_sum(const TreeEnsembleModel<T>& model, const T* row, bool has_nan, T* out,
                       const ValueStore* store, ThreadPool* pool) {
  const int chunks = pool != nullptr ? std::max(pool->num_workers(), 1) : 1;
  const int n_trees = static_cast<int>(model.trees.size());
  ScratchBuffer<T> values = thread_scratch<T, TreeLeafValues>(static_cast<size_t>(n_trees));
  T* value = values.data();
  // A single-output ensemble's forest sends every tree to column 0.
  const bool forest_usable = !has_nan && model.forest.built;
  const std::function<void(int)> tree_chunk_task = [&](int k) {
    const int begin = static_cast<int>(static_cast<int64_t>(k) * n_trees / chunks);
    const int end = static_cast<int>(static_cast<int64_t>(k + 1) * n_trees / chunks);
    auto emit = [value](int t, T leaf_value) { value[t] = leaf_value; };
    if (forest_usable) {
      if (model.forest.le_only) {
        walk_forest_range<T, true>(model.forest, row, begin, end, emit);
      } else {
        walk_forest_range<T, false>(model.forest, row, begin, end, emit);
      }
      return;
    }
    for (int t = begin; t < end; ++t) {
      const FlatTree<T>& tree = model.trees[t];
      value[t] = tree.leaf_value[traverse_single(tree, row, has_nan, store)];
    }
  };
  if (pool != nullptr) {
    // Runs on the calling thread when the pool is busy or this is one of its own workers.
    pool->parallel_for(chunks, tree_chunk_task);
  } else {
    for (int k = 0; k < chunks; ++k) tree_chunk_task(k);
  }
  T total = out[0];
  for (int t = 0; t < n_trees; ++t) total += value[t];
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
      single_output_block_walk(model, X, rows, out, stride, has_nan);
      break;
    case TreeStrategy::GROUPED_BLOCK:
      grouped_block_walk(model, X, rows, out, stride, has_nan);
      break;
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
bool is_blockable_ensemble(const TreeEnsembleModel<T>& model) {
  return std::all_of(model.trees.begin(), model.trees.end(), [](const FlatTree<T>& tree) {
    return !tree.has_complex && (tree.lt_only || tree.le_only);
  });
}

template <FloatOrDouble T>
TreeStrategy choose_tree_strategy(const TreeEnsembleModel<T>& model, int rows, bool has_nan,
                                  const ThreadPool* pool) {
  // An unweighted average adds what an unweighted sum adds, in the same order, and the scale
  // follows: it takes the same walks, but for the tree-parallel sum.
  const bool sum = is_unweighted_sum(model);
  if (!sum && !is_unweighted_average(model)) return TreeStrategy::GENERAL_LOOP;
  const bool single_output = is_single_output(model);
  if (rows == 1) {
    if (sum && single_output && pool != nullptr && pool->num_workers() >= 2 &&
        model.n_trees >= kTreeParallelMinTrees) {
      return TreeStrategy::TREE_PARALLEL_SUM;
    }
    return !has_nan && model.forest.built ? TreeStrategy::FOREST_ONE_ROW
                                          : TreeStrategy::ONE_ROW_LOOP;
  }
  if (is_blockable_ensemble(model)) {
    return single_output ? TreeStrategy::SINGLE_OUTPUT_BLOCK : TreeStrategy::GROUPED_BLOCK;
  }
  return sum && single_output ? TreeStrategy::DIRECT_PER_TREE : TreeStrategy::GENERAL_LOOP;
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
  template bool is_blockable_ensemble<T>(const TreeEnsembleModel<T>&);                             \
  template TreeStrategy choose_tree_strategy<T>(const TreeEnsembleModel<T>&, int, bool,            \
                                                const ThreadPool*);                                \
  template void predict_with_strategy<T>(const TreeEnsembleModel<T>&, const T*, int, T*,           \
                                         const ValueStore*, int, ThreadPool*, TreeStrategy);
ZYVO_TREE_PREDICT(float)
ZYVO_TREE_PREDICT(double)
#undef ZYVO_TREE_PREDICT

}  // namespace zyvo::rt::impl
