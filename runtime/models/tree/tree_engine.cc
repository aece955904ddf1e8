/*
 * Turns a freshly converted tree model into one the fast walks can run. The preparation step first
 * notes whether the model reads any feature at all, then gives each tree with a single operator
 * and no complex predicate its packed node copy and uniform depth, and last builds the model-wide
 * layouts from the trees. Depths come from one iterative post-order pass that keeps its scratch
 * per thread. Narrowing a double model copies only the source arrays, so its result has to go
 * through preparation afterwards like any other model.
 */
#include "runtime/models/tree/tree_engine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/models/tree/compact_forest.h"
#include "runtime/models/tree/perfect_forest.h"

namespace zyvo::rt::impl {
namespace {

std::vector<float> narrow_values(const std::vector<double>& values) {
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

FlatTree<float> narrow_tree(const FlatTree<double>& tree) {
  FlatTree<float> out;
  out.num_nodes = tree.num_nodes;
  out.leaf_width = tree.leaf_width;
  // The depth is reset and aos stays empty, because both are derived data that
  // prepare_tree_ensemble_model fills in for eligible trees.
  out.uniform_depth = 0;
  out.split_feature = tree.split_feature;
  out.threshold = narrow_values(tree.threshold);
  out.first_child = tree.first_child;
  out.second_child = tree.second_child;
  out.default_child = tree.default_child;
  out.split_op = tree.split_op;
  out.leaf_value = narrow_values(tree.leaf_value);
  out.leaf_vector = narrow_values(tree.leaf_vector);
  out.leaf_vector_index = tree.leaf_vector_index;
  out.category_set = tree.category_set;
  out.category_offset = tree.category_offset;
  out.category_count = tree.category_count;
  out.complex_predicates = tree.complex_predicates;
  // The flags can be copied as they are: they depend on operators, children and predicates, none
  // of which rounding changes.
  out.lt_only = tree.lt_only;
  out.le_only = tree.le_only;
  out.default_is_second = tree.default_is_second;
  out.has_complex = tree.has_complex;
  return out;
}

// Leaf heights of every node reachable from the root over first and second children, computed
// bottom-up with an explicit stack: shortest and longest distance to a leaf below each node.
// Linear in the node count even where subtrees are shared. Scratch is per thread.
struct Heights {
  int32_t shortest = 0;
  int32_t longest = 0;
};

template <FloatOrDouble T>
Heights root_heights(const FlatTree<T>& tree) {
  // kOpen means the node's children have been pushed but its own heights are not known yet; kDone
  // means heights[node] is final.
  enum : uint8_t { kUnseen = 0, kOpen = 1, kDone = 2 };
  thread_local std::vector<uint8_t> state;
  thread_local std::vector<Heights> heights;
  thread_local std::vector<int32_t> stk;
  const int32_t n = tree.num_nodes;
  // The scratch still holds the previous tree's data, so every entry is reset; the zero heights
  // double as the final result for leaves.
  state.assign(n, kUnseen);
  heights.assign(n, Heights{});
  stk.clear();
  stk.push_back(0);
  // A child outside the tree, or one still open (a cycle), counts as a leaf here; validated
  // trees have neither.
  auto usable = [&](int32_t child) { return child >= 0 && child < n && state[child] != kOpen; };
  while (!stk.empty()) {
    const int32_t node = stk.back();
    // A shared child can be pushed by a second parent before its first entry is processed, so a
    // finished node may surface again and is just dropped.
    if (state[node] == kDone) {
      stk.pop_back();
      continue;
    }
    if (tree.split_feature[node] < 0) {
      state[node] = kDone;
      stk.pop_back();
      continue;
    }
    const int32_t a = tree.first_child[node];
    const int32_t b = tree.second_child[node];
    // The first visit leaves the node on the stack beneath its children; it surfaces again once
    // they are done, and only then are their heights combined.
    if (state[node] == kUnseen) {
      state[node] = kOpen;
      if (usable(a) && state[a] == kUnseen) stk.push_back(a);
      if (usable(b) && state[b] == kUnseen) stk.push_back(b);
      continue;
    }
    const Heights ha = (a >= 0 && a < n && state[a] == kDone) ? heights[a] : Heights{};
    const Heights hb = (b >= 0 && b < n && state[b] == kDone) ? heights[b] : Heights{};
    // For a root with one leaf child and one branch child holding two leaves, the branch gets {1,
    // 1} and the root {1 + min(0, 1), 1 + max(0, 1)} = {1, 2}.
    heights[node] = {1 + std::min(ha.shortest, hb.shortest), 1 + std::max(ha.longest, hb.longest)};
    state[node] = kDone;
    stk.pop_back();
  }
  return heights[0];
}

template <FloatOrDouble T>
void build_aos(FlatTree<T>& tree) {
  tree.aos.resize(tree.num_nodes);
  for (int32_t i = 0; i < tree.num_nodes; ++i) {
    // Leaf values are not carried in this copy: a leaf gets threshold 0, unlike in the forest,
    // where that slot holds its value.
    const bool leaf = tree.split_feature[i] < 0;
    tree.aos[i] = {tree.split_feature[i], leaf ? T(0) : tree.threshold[i], tree.first_child[i],
                   tree.second_child[i]};
  }
}

// All or nothing: each early return leaves built false and the per-tree aos copies in place, so
// the trees can still be walked singly.
template <FloatOrDouble T>
void build_forest(TreeEnsembleModel<T>& model) {
  auto& forest = model.forest;
  forest.built = false;
  if (model.trees.empty()) return;
  bool all_lt = true;
  bool all_le = true;
  for (const FlatTree<T>& tree : model.trees) {
    if (tree.leaf_width != 1 || tree.has_complex) return;
    all_lt = all_lt && tree.lt_only;
    all_le = all_le && tree.le_only;
  }
  // A tree made only of leaves can carry both flags and so fits either kind of forest; what is
  // refused is a mix of operators.
  if (!all_lt && !all_le) return;
  int32_t max_depth = 0;
  int64_t total = 0;
  for (const FlatTree<T>& tree : model.trees) {
    max_depth = std::max(max_depth, detect_max_depth(tree));
    total += tree.num_nodes;
  }
  if (max_depth < 1) return;
  // Rebased child indices are int32: a forest of more nodes is walked tree by tree instead.
  if (total > std::numeric_limits<int32_t>::max()) return;
  const size_t n_trees = model.trees.size();
  forest.nodes.assign(static_cast<size_t>(total), AoSNode<T>{});
  forest.roots.assign(n_trees, 0);
  forest.out_index.assign(n_trees, 0);
  // The check on total keeps base + i and every rebased child within int32.
  int32_t base = 0;
  for (size_t t = 0; t < n_trees; ++t) {
    const FlatTree<T>& tree = model.trees[t];
    forest.roots[t] = base;
    forest.out_index[t] = t < model.tree_group.size() ? model.tree_group[t] : 0;
    for (int32_t i = 0; i < tree.num_nodes; ++i) {
      AoSNode<T>& node = forest.nodes[base + i];
      if (tree.split_feature[i] < 0) {
        // A leaf points to itself, so a walk that takes more steps than the leaf's depth stays
        // there, and its threshold slot holds the leaf value. With base 3, leaf 2 becomes node 5
        // with both children 5, while a branch's child 1 becomes 4.
        node = {tree.split_feature[i], tree.leaf_value[i], base + i, base + i};
      } else {
        node = {tree.split_feature[i], tree.threshold[i], tree.first_child[i] + base,
                tree.second_child[i] + base};
      }
    }
    base += tree.num_nodes;
  }
  forest.max_depth = max_depth;
  // Past the operator check, not all LT-only means all LE-only.
  forest.le_only = !all_lt;
  forest.built = true;
  for (FlatTree<T>& tree : model.trees) {
    // clear() alone would keep the capacity; the forest now holds the same nodes.
    tree.aos.clear();
    tree.aos.shrink_to_fit();
  }
}

}  // namespace

TreeEnsembleModel<float> narrow_tree_ensemble_model(const TreeEnsembleModel<double>& model) {
  TreeEnsembleModel<float> out;
  out.aggregation = model.aggregation;
  out.post_transform = model.post_transform;
  out.base_scores = narrow_values(model.base_scores);
  out.tree_weights = narrow_values(model.tree_weights);
  out.tree_group = model.tree_group;
  out.n_features = model.n_features;
  out.n_outputs = model.n_outputs;
  out.n_trees = model.n_trees;
  out.trees.reserve(model.trees.size());
  for (const FlatTree<double>& tree : model.trees) out.trees.push_back(narrow_tree(tree));
  return out;
}

template <FloatOrDouble T>
int32_t detect_uniform_depth(const FlatTree<T>& tree) {
  if (tree.num_nodes <= 0) return 0;
  // Equal extremes mean that every leaf lies at that depth: {2, 2} gives 2, {1, 2} gives 0. A lone
  // leaf also gives 0, so 0 does not by itself mean uneven leaves.
  const Heights h = root_heights(tree);
  return h.shortest == h.longest ? h.longest : 0;
}

template <FloatOrDouble T>
int32_t detect_max_depth(const FlatTree<T>& tree) {
  if (tree.num_nodes <= 0) return 0;
  return root_heights(tree).longest;
}

template <FloatOrDouble T>
void prepare_tree_ensemble_model(TreeEnsembleModel<T>& model) {
  // True also for a model without trees. Prediction then substitutes a zero row for the input, so
  // a single branch node anywhere must make this false.
  model.reads_no_value =
      std::all_of(model.trees.begin(), model.trees.end(), [](const FlatTree<T>& tree) {
        return std::all_of(tree.split_feature.begin(), tree.split_feature.end(),
                           [](int32_t feature) { return feature < 0; });
      });
  for (FlatTree<T>& tree : model.trees) {
    if (!(tree.lt_only || tree.le_only) || tree.has_complex) continue;
    // The depth pass starts at node 0, which an empty tree does not have.
    if (tree.num_nodes == 0) {
      tree.uniform_depth = 0;
      continue;
    }
    build_aos(tree);
    tree.uniform_depth = detect_uniform_depth(tree);
  }
  // This must follow the loop above: a built forest discards the aos copies, which the loop would
  // otherwise create again.
  build_forest(model);
  build_perfect_forest(model);
  build_compact_forest(model);
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here.
template int32_t detect_uniform_depth<float>(const FlatTree<float>&);
template int32_t detect_uniform_depth<double>(const FlatTree<double>&);
template int32_t detect_max_depth<float>(const FlatTree<float>&);
template int32_t detect_max_depth<double>(const FlatTree<double>&);
template void prepare_tree_ensemble_model<float>(TreeEnsembleModel<float>&);
template void prepare_tree_ensemble_model<double>(TreeEnsembleModel<double>&);

}  // namespace zyvo::rt::impl
