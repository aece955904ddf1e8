#include "runtime/models/tree/tree_block_walk.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "runtime/core/thread_scratch.h"
#include "runtime/models/tree/compact_walk.h"
#include "runtime/models/tree/eight_lane_walk.h"
#include "runtime/models/tree/leaf_vector_add.h"
#include "runtime/models/tree/perfect_forest_walk.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {
namespace {

constexpr int64_t kBlockBytes = 24576;
constexpr int kMaxWalkBlockRows = 128;
// A model whose compact records (and leaf vectors) take more than kCacheResidentForestBytes
// walks blocks whose rows and cells take about kLargeForestBlockBytes: its trees leave the caches
// between blocks and are fetched anew for each, and a larger block spreads that over more rows,
// while the block itself stays in the core's second-level cache (measured: bench/README.md).
constexpr int64_t kCacheResidentForestBytes = int64_t{256} << 10;
constexpr int64_t kLargeForestBlockBytes = int64_t{1} << 20;
constexpr int kMaxLargeForestBlockRows = 4096;

template <FloatOrDouble T>
using Forest = typename TreeEnsembleModel<T>::FlatForestData;

// Where one tree's values for the rows of a block go: row r of the block adds to
// cells[r * row_step] (cells already points at the tree's column of the block's first row).
template <FloatOrDouble T>
struct BlockOut {
  T* cells;
  int64_t row_step;
};

// Lanes consecutive rows of a block through tree t of the forest in lockstep, adding each row's
// leaf value to its cell. The passes stop when a pass finds every row on a leaf, and after
// max_depth passes at the latest, by which every row has reached its leaf.
template <FloatOrDouble T, bool LE, int Lanes>
inline void forest_lanes(const Forest<T>& forest, int32_t root, const T* X, int64_t stride,
                         T* cells, int64_t row_step) {
  const AoSNode<T>* nodes = forest.nodes.data();
  int32_t cur[Lanes];
  for (int j = 0; j < Lanes; ++j) cur[j] = root;
  for (int pass = 0; pass < forest.max_depth; ++pass) {
    int32_t all_features = -1;
#pragma GCC unroll 16
    for (int j = 0; j < Lanes; ++j) {
      const AoSNode<T>& node = nodes[cur[j]];
      all_features &= node.feature;
      cur[j] = aos_step<T, LE>(node, X + j * stride);
    }
    if (all_features < 0) break;  // every row stood on a leaf
  }
  for (int j = 0; j < Lanes; ++j) cells[j * row_step] += nodes[cur[j]].threshold;
}

// Tree t of the forest over the n rows of a block: the groups of eight rows in lockstep, two
// groups side by side so that one group's fetches overlap the other's, then the rows left over
// one at a time.
template <FloatOrDouble T, bool LE>
void forest_tree_over_block(const Forest<T>& forest, int t, const T* X, int64_t stride, int n,
                            BlockOut<T> out) {
  const AoSNode<T>* nodes = forest.nodes.data();
  const int32_t root = forest.roots[t];
  int r = 0;
  for (; r + 16 <= n; r += 16) {
    forest_lanes<T, LE, 16>(forest, root, X + r * stride, stride, out.cells + r * out.row_step,
                            out.row_step);
  }
  if (r + 8 <= n) {
    forest_lanes<T, LE, 8>(forest, root, X + r * stride, stride, out.cells + r * out.row_step,
                           out.row_step);
    r += 8;
  }
  for (; r < n; ++r) {
    const T* row = X + r * stride;
    int32_t cur = root;
    while (nodes[cur].feature >= 0) cur = aos_step<T, LE>(nodes[cur], row);
    out.cells[r * out.row_step] += nodes[cur].threshold;
  }
}

// One step of a row on a tree's own arrays, without a branch on the comparison (which no
// predictor guesses): NaN takes the default child, and a row on a leaf stays there (its feature
// index clamped to 0 so that the read stays inside the row).
template <FloatOrDouble T, bool LE>
inline int32_t tree_step(const FlatTree<T>& tree, int32_t node, const T* row) {
  const int32_t f = tree.split_feature[node];
  const T x = row[f & ~(f >> 31)];
  const T t = tree.threshold[node];
  const int32_t next = walk_detail::pick_child(tree, node, LE ? x <= t : x < t, x != x);
  const int32_t on_leaf = f >> 31;
  return next ^ ((next ^ node) & on_leaf);
}

// Lanes consecutive rows of a block through a tree's own arrays in lockstep, until all of them
// stand on leaves; each row's leaf value is added to its cell.
template <FloatOrDouble T, bool LE, int Lanes>
inline void tree_lanes(const FlatTree<T>& tree, const T* X, int64_t stride, T* cells,
                       int64_t row_step) {
  const int32_t* feature = tree.split_feature.data();
  int32_t cur[Lanes] = {};
  for (;;) {
    int32_t all_features = -1;
#pragma GCC unroll 16
    for (int j = 0; j < Lanes; ++j) {
      all_features &= feature[cur[j]];
      cur[j] = tree_step<T, LE>(tree, cur[j], X + j * stride);
    }
    if (all_features < 0) break;  // every row stood on a leaf
  }
  for (int j = 0; j < Lanes; ++j) cells[j * row_step] += tree.leaf_value[cur[j]];
}

// Tree t's own arrays over the n rows of a block. Each row reaches the leaf of a walk of its
// own, with no step limit, and its cell gets one addition per tree, so the order of additions
// is that of the general loop; the rows are only walked sixteen or eight side by side, so that
// their fetches overlap, and the rest one at a time.
template <FloatOrDouble T, bool LE>
void tree_rows_over_block(const FlatTree<T>& tree, const T* X, int64_t stride, int n,
                          BlockOut<T> out) {
  const T* value = tree.leaf_value.data();
  if (tree.split_feature[0] < 0) {
    for (int r = 0; r < n; ++r) out.cells[r * out.row_step] += value[0];
    return;
  }
  int r = 0;
  for (; r + 16 <= n; r += 16) {
    tree_lanes<T, LE, 16>(tree, X + r * stride, stride, out.cells + r * out.row_step, out.row_step);
  }
  if (r + 8 <= n) {
    tree_lanes<T, LE, 8>(tree, X + r * stride, stride, out.cells + r * out.row_step, out.row_step);
    r += 8;
  }
  for (; r < n; ++r) {
    out.cells[r * out.row_step] += value[traverse_simple<T, LE>(tree, X + r * stride)];
  }
}

// Tree t's own arrays over the n rows of a block, eight lanes at a time (float engine).
template <bool LE>
void eight_lanes_over_block(const FlatTree<float>& tree, const float* X, int64_t stride, int n,
                            float* out) {
  const int groups = n / 8;
  eight_lane_walk(tree, X, stride, LE, groups, out);
  for (int r = 8 * groups; r < n; ++r)
    out[r] += tree.leaf_value[traverse_simple<float, LE>(tree, X + r * stride)];
}

// The rows in blocks of `block`, and within each block every one of the n_trees trees in model
// order: walk(t, Xb, n, ob) for tree t over the n rows from Xb, whose cells start at ob (cols
// values per row).
template <FloatOrDouble T, typename Walk>
void over_blocks(const T* X, int rows, T* out, int64_t stride, int64_t cols, int block, int n_trees,
                 const Walk& walk) {
  for (int start = 0; start < rows; start += block) {
    const int n = std::min(block, rows - start);
    const T* Xb = X + start * stride;
    T* ob = out + start * cols;
    for (int t = 0; t < n_trees; ++t) walk(t, Xb, n, ob);
  }
}

// Tree t's own arrays over the n rows of a block, for a tree of wider leaves: each row's leaf
// vector added to the row's first leaf_width cells.
template <FloatOrDouble T, bool LE>
void vector_rows_over_block(const FlatTree<T>& tree, const T* X, int64_t stride, int n, T* out,
                            int64_t cols) {
  for (int r = 0; r < n; ++r) {
    const int leaf = traverse_simple<T, LE>(tree, X + r * stride);
    const T* values = tree.leaf_vector.data() + tree.leaf_vector_index[leaf];
    T* cells = out + r * cols;
    for (int k = 0; k < tree.leaf_width; ++k) cells[k] += values[k];
  }
}

// Rows walked side by side over the compact records (measured against 4, 12 and 16, and against
// lanes that take a new row as soon as theirs ends: bench/README.md).
constexpr int kCompactLanes = 8;

// Tag of the per-thread leaf records of a block's rows.
struct BlockLeaves;

// Tree t over the n rows of a block through its compact records (with NaN in the call only when
// the tree routes missing values): the rows' leaves found first, then each row's leaf value added
// to its cell, or its leaf vector to its first leaf_width cells.
template <FloatOrDouble T, CompactCompare Mode, bool Missing>
void compact_tree_over_block(const TreeEnsembleModel<T>& model, int t, const T* X, int64_t stride,
                             int n, T* out, int64_t cols, int column) {
  const CompactForest<T>& compact = model.compact;
  const FlatTree<T>& tree = model.trees[t];
  const CompactNode<T>* nodes = compact.nodes.data();
  const int32_t root = compact.trees[t].root;
  ScratchBuffer<int32_t> leaves = thread_scratch<int32_t, BlockLeaves>(static_cast<size_t>(n));
  int32_t* leaf = leaves.data();
  compact_rows_lockstep<T, Mode, Missing, kCompactLanes>(compact, root, X, stride, n, leaf);
  if (tree.leaf_width == 1) {
    T* cells = out + column;
    for (int r = 0; r < n; ++r) cells[r * cols] += nodes[leaf[r]].threshold;
    return;
  }
  add_leaf_vectors(compact, leaf, n, tree.leaf_width, out, cols);
}

// One tree of a blockable ensemble over the n rows of a block (X: the block's first row, out: its
// first cell), adding one contribution per row: through the perfect forest when the tree is
// padded, else its compact records, else the flattened forest (no NaN in the call), else its own
// arrays. Every path adds the leaf's value or vector once per row, so they may be mixed freely.
template <FloatOrDouble T, bool Grouped>
struct TreeOverBlock {
  const TreeEnsembleModel<T>& model;
  int64_t stride;
  bool has_nan;

  void operator()(int t, const T* X, int n, T* out) const {
    const int64_t cols = Grouped ? model.n_outputs : 1;
    const FlatTree<T>& tree = model.trees[t];
    const int column =
        Grouped && static_cast<size_t>(t) < model.tree_group.size() ? model.tree_group[t] : 0;
    const bool le = tree.le_only && !tree.lt_only;
    if (model.perfect.built) {
      const PerfectTree& padded = model.perfect.trees[t];
      if (padded.padded && (!has_nan || padded.routes_missing)) {
        perfect_tree_walk(model.perfect, t, X, stride, n, out + column, cols);
        return;
      }
    }
    if (model.compact.built) {
      const CompactTree& laid = model.compact.trees[t];
      if (laid.laid_out && (!has_nan || laid.routes_missing)) {
        if (has_nan) {
          compact_over_block<true>(t, le, X, n, out, cols, column);
        } else {
          compact_over_block<false>(t, le, X, n, out, cols, column);
        }
        return;
      }
    }
    if (!has_nan && model.forest.built) {
      if (le) {
        forest_tree_over_block<T, true>(model.forest, t, X, stride, n, {out + column, cols});
      } else {
        forest_tree_over_block<T, false>(model.forest, t, X, stride, n, {out + column, cols});
      }
      return;
    }
    if (tree.leaf_width != 1) {
      if (le) {
        vector_rows_over_block<T, true>(tree, X, stride, n, out, cols);
      } else {
        vector_rows_over_block<T, false>(tree, X, stride, n, out, cols);
      }
      return;
    }
    if constexpr (!Grouped && std::is_same_v<T, float>) {
      if (le) {
        eight_lanes_over_block<true>(tree, X, stride, n, out);
      } else {
        eight_lanes_over_block<false>(tree, X, stride, n, out);
      }
    } else if (le) {
      tree_rows_over_block<T, true>(tree, X, stride, n, {out + column, cols});
    } else {
      tree_rows_over_block<T, false>(tree, X, stride, n, {out + column, cols});
    }
  }

  template <bool Missing>
  void compact_over_block(int t, bool le, const T* X, int n, T* out, int64_t cols,
                          int column) const {
    if (le) {
      compact_tree_over_block<T, CompactCompare::LE, Missing>(model, t, X, stride, n, out, cols,
                                                              column);
    } else {
      compact_tree_over_block<T, CompactCompare::LT, Missing>(model, t, X, stride, n, out, cols,
                                                              column);
    }
  }
};

template <FloatOrDouble T, bool Grouped>
void block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int stride,
                bool has_nan) {
  if (rows <= 0) return;
  const int64_t cols = Grouped ? model.n_outputs : 1;
  const int block = ensemble_block_rows(model, stride);
  over_blocks(X, rows, out, stride, cols, block, static_cast<int>(model.trees.size()),
              TreeOverBlock<T, Grouped>{model, stride, has_nan});
}

}  // namespace

template <FloatOrDouble T>
int block_rows(int stride) {
  if (stride <= 0) return kMaxWalkBlockRows;
  constexpr int64_t lanes = sizeof(T) == 4 ? 8 : 4;
  int64_t rows = kBlockBytes / (static_cast<int64_t>(sizeof(T)) * stride);
  rows -= rows % lanes;
  return static_cast<int>(std::clamp<int64_t>(rows, lanes, kMaxWalkBlockRows));
}

template <FloatOrDouble T>
int ensemble_block_rows(const TreeEnsembleModel<T>& model, int stride) {
  const CompactForest<T>& compact = model.compact;
  const int64_t forest_bytes = static_cast<int64_t>(compact.nodes.size() * sizeof(CompactNode<T>) +
                                                    compact.leaf_vectors.size() * sizeof(T));
  if (!compact.built || forest_bytes <= kCacheResidentForestBytes) return block_rows<T>(stride);
  const int64_t row_bytes =
      static_cast<int64_t>(sizeof(T)) * (std::max(stride, 1) + std::max(model.n_outputs, 1));
  int64_t rows = kLargeForestBlockBytes / row_bytes;
  rows -= rows % kCompactLanes;
  return static_cast<int>(std::clamp<int64_t>(rows, kMaxWalkBlockRows, kMaxLargeForestBlockRows));
}

template <FloatOrDouble T>
void single_output_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                              int stride, bool has_nan) {
  block_walk<T, false>(model, X, rows, out, stride, has_nan);
}

template <FloatOrDouble T>
void grouped_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int stride,
                        bool has_nan) {
  block_walk<T, true>(model, X, rows, out, stride, has_nan);
}

#define ZYVO_TREE_BLOCK_WALKS(T)                                                                 \
  template int block_rows<T>(int);                                                               \
  template int ensemble_block_rows<T>(const TreeEnsembleModel<T>&, int);                         \
  template void single_output_block_walk<T>(const TreeEnsembleModel<T>&, const T*, int, T*, int, \
                                            bool);                                               \
  template void grouped_block_walk<T>(const TreeEnsembleModel<T>&, const T*, int, T*, int, bool);
ZYVO_TREE_BLOCK_WALKS(float)
ZYVO_TREE_BLOCK_WALKS(double)
#undef ZYVO_TREE_BLOCK_WALKS

}  // namespace zyvo::rt::impl
