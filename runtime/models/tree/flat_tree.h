// Flat per-node arrays of decision trees and the tree-ensemble model that combines them, in float
// or double. Built once at load (tree_conversion, tree_engine) and read-only afterwards, so any
// number of threads may walk one model at once; walks keep their scratch in thread-local buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/core/float_or_double.h"
#include "runtime/expr/expr.h"
#include "runtime/models/common/post_transform.h"

namespace zyvo::rt::impl {

// The comparison of a branch node, numbered as the model file's split operations. A condition
// that holds leads to the first child, otherwise to the second. Trees only ever hold 1..9.
enum class SplitOp : uint8_t {
  LESS_THAN = 1,
  LESS_OR_EQUAL = 2,
  GREATER_THAN = 3,
  GREATER_OR_EQUAL = 4,
  EQUAL = 5,
  NOT_EQUAL = 6,
  IN_SET = 7,
  NOT_IN_SET = 8,
  IS_MISSING = 9,
};

// How the per-tree values of one row combine (the file's aggregation value minus one).
enum class AggregationKind : uint8_t {
  SUM = 0,
  AVERAGE = 1,
  WEIGHTED_SUM = 2,
  WEIGHTED_AVERAGE = 3,
  MAJORITY_VOTE = 4,
  SOFT_VOTE = 5,
  MIN = 6,
  MAX = 7,
};

// One node as a record, so a walk step reads one cache line instead of four arrays. A leaf has a
// negative feature; in a tree's `aos` its threshold is 0, in the flattened forest its leaf value.
template <FloatOrDouble T>
struct AoSNode {
  int32_t feature = -1;
  T threshold = 0;
  int32_t left = -1;
  int32_t right = -1;
};

// One tree. Invariants (established by the converter and the engine builder):
//  1. Every per-node array has exactly num_nodes entries; leaf_value has num_nodes entries when
//     leaf_width is 1 and none otherwise; leaf_vector_index has num_nodes entries when
//     leaf_width is above 1 and none otherwise.
//  2. Every split_op is between 1 and 9.
//  3. has_complex is true exactly when complex_predicates holds an entry (whatever its key).
//  4. lt_only / le_only / default_is_second describe the branch nodes without a complex
//     predicate; a branch node with one clears lt_only and le_only.
//  5. Trees that reach a walk from a model file have been validated (tree_validate.h): children
//     of reachable branch nodes are in range, the links form no cycle, category lists and leaf
//     vectors lie inside their arrays.
template <FloatOrDouble T>
struct FlatTree {
  int32_t num_nodes = 0;
  int32_t leaf_width = 1;
  int32_t uniform_depth = 0;           // common depth of every reachable leaf, or 0
  std::vector<int32_t> split_feature;  // negative marks a leaf
  std::vector<T> threshold;
  std::vector<int32_t> first_child;    // condition holds
  std::vector<int32_t> second_child;   // condition fails
  std::vector<int32_t> default_child;  // value missing (NaN)
  std::vector<SplitOp> split_op;
  std::vector<T> leaf_value;
  std::vector<T> leaf_vector;
  std::vector<int32_t> leaf_vector_index;
  std::vector<int32_t> category_set;
  std::vector<int32_t> category_offset;
  std::vector<int32_t> category_count;
  std::unordered_map<int32_t, PredPtr> complex_predicates;
  std::vector<AoSNode<T>> aos;  // num_nodes entries or empty
  bool lt_only = true;
  bool le_only = true;
  bool default_is_second = true;
  bool has_complex = false;

  bool is_leaf(int node) const { return split_feature[node] < 0; }
};

// One tree of a perfect forest: its depth and where its slots start in the forest's arrays. A
// tree that is not padded has no slots; the walks take its own arrays or the flattened forest.
struct PerfectTree {
  int32_t depth = 0;            // every leaf slot lies at this depth
  int32_t first_branch = 0;     // 2^depth - 1 branch slots from here, breadth first
  int32_t first_leaf = 0;       // 2^depth leaf slots from here, left to right
  int32_t out_index = 0;        // the output column the tree adds to
  bool padded = false;          // the tree has its slots
  bool routes_missing = false;  // padded, and every branch's default child is one of its children
};

// The trees of a simple ensemble, each laid out as a perfect binary tree of its own depth where
// padding costs little: the children of branch slot i are slots 2i + 1 (condition holds) and
// 2i + 2, so a walk step reads no child index and every row takes exactly `depth` steps. A leaf
// above the tree's depth fills every leaf slot below it, and the branch slots above those compare
// feature 0 (either way leads to the same value). The sign bit of a slot's feature sends a missing
// value to the first child; otherwise it goes to the second. `feature` and `threshold` end in
// kPerfectSlotPadding unused entries, so that a walk may read a small level's slots as whole
// vectors. Meaningful only when `built`.
inline constexpr int32_t kPerfectSlotPadding = 16;

template <FloatOrDouble T>
struct PerfectForest {
  std::vector<int32_t> feature;  // per branch slot: the split feature, sign bit: missing goes first
  std::vector<T> threshold;      // per branch slot
  std::vector<T> leaf_value;     // per leaf slot
  std::vector<PerfectTree> trees;
  bool le_only = false;         // LESS_OR_EQUAL everywhere; false: LESS_THAN everywhere
  bool routes_missing = false;  // every tree is padded and routes missing values
  bool built = false;           // at least one tree is padded
};

// One node of the compact records the blocked and one-row walks read for trees too deep or too
// sparse to pad: 12 bytes in float, 16 in double. A branch's two children lie side by side
// (`child` and `child` + 1), and the trees are laid out depth first, so that a row's path runs
// through nearby records. Meaningful only inside a built CompactForest.
template <FloatOrDouble T>
struct CompactNode {
  T threshold;      // branch: its threshold; leaf of a tree with one value per leaf: that value
  int32_t feature;  // branch: the split feature and the kCompact* bits; leaf: negative
  int32_t child;    // branch: the first child's record; leaf: its vector's offset, or its node
};

// The bits of a branch record's `feature` above its index: a missing value goes to the first
// child; the comparison is LESS_OR_EQUAL (else LESS_THAN). Split features reach at most
// kCompactFeatureMask.
inline constexpr int32_t kCompactMissingFirst = int32_t{1} << 30;
inline constexpr int32_t kCompactLessOrEqual = int32_t{1} << 29;
inline constexpr int32_t kCompactFeatureMask = kCompactLessOrEqual - 1;

struct CompactTree {
  int32_t root = 0;             // the root's record
  bool laid_out = false;        // the tree has records; otherwise walks take its own arrays
  bool routes_missing = false;  // laid out, and every branch's default child is one of its children
};

// The compact records of every tree that compares with one operator (LESS_THAN throughout or
// LESS_OR_EQUAL throughout) and has no complex predicate, unless the perfect forest pads it. A
// leaf of a width-1 tree holds its value and its node; a leaf of a wider tree the offset of its
// vector in `leaf_vectors`, where each distinct vector (bit for bit) of the forest is held once:
// a classifier's leaves mostly hold the same few class shares, which then stay in the caches.
// The last two records are `parking`: a pair of branches that lead to each other, where a walk's
// lane waits once no row is left for it. Meaningful only when `built`.
template <FloatOrDouble T>
struct CompactForest {
  std::vector<CompactNode<T>> nodes;
  std::vector<T> leaf_vectors;
  std::vector<CompactTree> trees;  // one per tree of the model
  int32_t parking = 0;
  bool built = false;  // at least one tree is laid out
};

template <FloatOrDouble T>
struct TreeEnsembleModel {
  // All trees flattened for the eight-trees-at-a-time walk of one row. Meaningful only when
  // `built`: then every tree has leaf_width 1 and no complex predicate, all trees compare the
  // same way (le_only), every tree's `aos` is empty, and leaves point to themselves.
  struct FlatForestData {
    std::vector<AoSNode<T>> nodes;
    std::vector<int32_t> roots;      // per tree, index of its root in `nodes`
    std::vector<int32_t> out_index;  // per tree, the output column it adds to
    int32_t max_depth = 0;
    bool le_only = false;
    bool built = false;
  };

  std::vector<FlatTree<T>> trees;
  AggregationKind aggregation = AggregationKind::SUM;
  PostTransform post_transform = PostTransform::IDENTITY;
  std::vector<T> tree_weights;      // one per tree, or empty (every weight 1)
  std::vector<T> base_scores;       // empty, one for every output, or one per output
  std::vector<int32_t> tree_group;  // per tree, the output column of a width-1 tree; may be short
  int32_t n_features = 0;           // row stride used when a caller passes none
  int32_t n_outputs = 1;
  int32_t n_trees = 0;
  bool reads_no_value = false;  // no tree has a branch node: no walk needs a row's values
  FlatForestData forest;
  PerfectForest<T> perfect;  // the blocked walks' layout; built beside the forest
  CompactForest<T> compact;  // the records of the trees the perfect forest does not pad
};

}  // namespace zyvo::rt::impl
