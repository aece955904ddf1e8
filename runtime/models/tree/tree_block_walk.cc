#include "runtime/models/tree/tree_block_walk.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "runtime/models/tree/eight_lane_walk.h"
#include "runtime/models/tree/perfect_forest_walk.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {
namespace {

constexpr int64_t kBlockBytes = 24576;
constexpr int kMaxBlockRows = 128;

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

// Tree t over a block through the flattened forest's records (no NaN in the call).
template <FloatOrDouble T, bool Grouped, bool LE>
auto forest_tree_walk(const TreeEnsembleModel<T>& model, int64_t stride) {
  return [&model, stride](int t, const T* Xb, int n, T* ob) {
    const Forest<T>& forest = model.forest;
    const int64_t cols = Grouped ? model.n_outputs : 1;
    const int column = Grouped ? forest.out_index[t] : 0;
    forest_tree_over_block<T, LE>(forest, t, Xb, stride, n, {ob + column, cols});
  };
}

// Tree t over a block through its own arrays (any input).
template <FloatOrDouble T, bool Grouped, bool LE>
auto tree_array_walk(const TreeEnsembleModel<T>& model, int64_t stride) {
  return [&model, stride](int t, const T* Xb, int n, T* ob) {
    const FlatTree<T>& tree = model.trees[t];
    if constexpr (!Grouped && std::is_same_v<T, float>) {
      eight_lanes_over_block<LE>(tree, Xb, stride, n, ob);
    } else {
      const int64_t cols = Grouped ? model.n_outputs : 1;
      const int column =
          Grouped && static_cast<size_t>(t) < model.tree_group.size() ? model.tree_group[t] : 0;
      tree_rows_over_block<T, LE>(tree, Xb, stride, n, {ob + column, cols});
    }
  };
}

// Every tree over every block: a tree with slots in the perfect forest through them (with NaN in
// the call only when it routes missing values), any other through `fallback`. Each walk adds one
// value per row and tree, trees in model order, so the walks may be mixed freely.
template <FloatOrDouble T, bool Grouped, typename Fallback>
void walk_blocks(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int64_t stride,
                 int block, bool has_nan, const Fallback& fallback) {
  const PerfectForest<T>& perfect = model.perfect;
  const int64_t cols = Grouped ? model.n_outputs : 1;
  over_blocks(X, rows, out, stride, cols, block, static_cast<int>(model.trees.size()),
              [&](int t, const T* Xb, int n, T* ob) {
                if (perfect.built) {
                  const PerfectTree& tree = perfect.trees[t];
                  if (tree.padded && (!has_nan || tree.routes_missing)) {
                    const int column = Grouped ? tree.out_index : 0;
                    perfect_tree_walk(perfect, t, Xb, stride, n, ob + column, cols);
                    return;
                  }
                }
                fallback(t, Xb, n, ob);
              });
}

template <FloatOrDouble T, bool Grouped>
void block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int stride,
                bool has_nan, bool le) {
  if (rows <= 0) return;
  const int block = block_rows<T>(stride);
  const int64_t s = stride;
  if (!has_nan && model.forest.built) {
    if (model.forest.le_only) {
      walk_blocks<T, Grouped>(model, X, rows, out, s, block, has_nan,
                              forest_tree_walk<T, Grouped, true>(model, s));
    } else {
      walk_blocks<T, Grouped>(model, X, rows, out, s, block, has_nan,
                              forest_tree_walk<T, Grouped, false>(model, s));
    }
  } else if (le) {
    walk_blocks<T, Grouped>(model, X, rows, out, s, block, has_nan,
                            tree_array_walk<T, Grouped, true>(model, s));
  } else {
    walk_blocks<T, Grouped>(model, X, rows, out, s, block, has_nan,
                            tree_array_walk<T, Grouped, false>(model, s));
  }
}

}  // namespace

template <FloatOrDouble T>
int block_rows(int stride) {
  if (stride <= 0) return kMaxBlockRows;
  constexpr int64_t lanes = sizeof(T) == 4 ? 8 : 4;
  int64_t rows = kBlockBytes / (static_cast<int64_t>(sizeof(T)) * stride);
  rows -= rows % lanes;
  return static_cast<int>(std::clamp<int64_t>(rows, lanes, kMaxBlockRows));
}

template <FloatOrDouble T>
void single_output_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                              int stride, bool has_nan, bool le) {
  block_walk<T, false>(model, X, rows, out, stride, has_nan, le);
}

template <FloatOrDouble T>
void grouped_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int stride,
                        bool has_nan, bool le) {
  block_walk<T, true>(model, X, rows, out, stride, has_nan, le);
}

#define ZYVO_TREE_BLOCK_WALKS(T)                                                                 \
  template int block_rows<T>(int);                                                               \
  template void single_output_block_walk<T>(const TreeEnsembleModel<T>&, const T*, int, T*, int, \
                                            bool, bool);                                         \
  template void grouped_block_walk<T>(const TreeEnsembleModel<T>&, const T*, int, T*, int, bool, \
                                      bool);
ZYVO_TREE_BLOCK_WALKS(float)
ZYVO_TREE_BLOCK_WALKS(double)
#undef ZYVO_TREE_BLOCK_WALKS

}  // namespace zyvo::rt::impl
