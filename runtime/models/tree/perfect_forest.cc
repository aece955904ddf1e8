#include "runtime/models/tree/perfect_forest.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/models/tree/tree_engine.h"
#include "runtime/models/tree/tree_predict.h"

namespace zyvo::rt::impl {
namespace {

constexpr int32_t kMissingGoesFirst = std::numeric_limits<int32_t>::min();

// Fills the slots of one tree breadth first. source[i] is the node of the original tree that slot
// i stands for: a branch's slot takes its comparison and hands its children to slots 2i + 1 and
// 2i + 2; a leaf above the last level hands itself to both. Returns false when a branch's default
// child is neither of its children, which the layout cannot express.
template <FloatOrDouble T>
bool fill_perfect_tree(const FlatTree<T>& tree, const PerfectTree& slots, PerfectForest<T>& forest,
                       std::vector<int32_t>& source) {
  const int64_t branches = (int64_t{1} << slots.depth) - 1;
  source.assign(static_cast<size_t>(2 * branches + 1), 0);
  bool routes_missing = true;
  for (int64_t i = 0; i < branches; ++i) {
    const int32_t node = source[i];
    const size_t slot = static_cast<size_t>(slots.first_branch + i);
    if (tree.split_feature[node] < 0) {
      forest.feature[slot] = 0;
      forest.threshold[slot] = T(0);
      source[2 * i + 1] = node;
      source[2 * i + 2] = node;
      continue;
    }
    const int32_t first = tree.first_child[node];
    const int32_t second = tree.second_child[node];
    const int32_t missing = tree.default_child[node];
    routes_missing = routes_missing && (missing == first || missing == second);
    forest.feature[slot] = tree.split_feature[node] | (missing == first ? kMissingGoesFirst : 0);
    forest.threshold[slot] = tree.threshold[node];
    source[2 * i + 1] = first;
    source[2 * i + 2] = second;
  }
  for (int64_t i = 0; i <= branches; ++i) {
    forest.leaf_value[static_cast<size_t>(slots.first_leaf + i)] =
        tree.leaf_value[source[branches + i]];
  }
  return routes_missing;
}

}  // namespace

template <FloatOrDouble T>
void build_perfect_forest(TreeEnsembleModel<T>& model) {
  PerfectForest<T>& forest = model.perfect;
  forest = PerfectForest<T>{};
  bool le = false;
  if (model.trees.empty() || !is_simple_ensemble(model, &le)) return;
  std::vector<PerfectTree> trees(model.trees.size());
  int64_t branches = 0;
  int64_t leaves = 0;
  int64_t nodes = 0;
  for (size_t t = 0; t < trees.size(); ++t) {
    const FlatTree<T>& tree = model.trees[t];
    const int32_t depth = detect_max_depth(tree);
    if (depth > kMaxPerfectDepth) return;
    // The offsets are used only when the totals, checked below, fit in int32.
    trees[t] = {depth, static_cast<int32_t>(branches), static_cast<int32_t>(leaves),
                t < model.tree_group.size() ? model.tree_group[t] : 0};
    branches += (int64_t{1} << depth) - 1;
    leaves += int64_t{1} << depth;
    nodes += tree.num_nodes;
  }
  if (branches + leaves > kPerfectSlotsPerNode * nodes || leaves > INT32_MAX) return;
  forest.trees = std::move(trees);
  forest.feature.resize(static_cast<size_t>(branches));
  forest.threshold.resize(static_cast<size_t>(branches));
  forest.leaf_value.resize(static_cast<size_t>(leaves));
  std::vector<int32_t> source;
  forest.routes_missing = true;
  for (size_t t = 0; t < forest.trees.size(); ++t) {
    const bool routed = fill_perfect_tree(model.trees[t], forest.trees[t], forest, source);
    forest.routes_missing = forest.routes_missing && routed;
  }
  forest.le_only = le;
  forest.built = true;
}

template void build_perfect_forest<float>(TreeEnsembleModel<float>&);
template void build_perfect_forest<double>(TreeEnsembleModel<double>&);

}  // namespace zyvo::rt::impl
