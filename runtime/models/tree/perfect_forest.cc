#include "runtime/models/tree/perfect_forest.h"

#include <algorithm>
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

// Bytes of the slots of a tree padded to `depth`: a feature and a threshold per branch slot, a
// value per leaf slot.
template <FloatOrDouble T>
int64_t padded_bytes(int32_t depth) {
  const int64_t leaves = int64_t{1} << depth;
  return (leaves - 1) * static_cast<int64_t>(sizeof(int32_t) + sizeof(T)) +
         leaves * static_cast<int64_t>(sizeof(T));
}

// Which trees get slots: all of them when the whole forest pads within kPerfectSlotsPerNode,
// else each tree within that ratio on its own, and the others of at most kPerfectTreeBytes while
// kPerfectPaddingBytes lasts.
template <FloatOrDouble T>
std::vector<bool> trees_to_pad(const TreeEnsembleModel<T>& model,
                               const std::vector<int32_t>& depths) {
  const size_t n = model.trees.size();
  int64_t slots = 0;
  int64_t nodes = 0;
  bool all_shallow = true;
  for (size_t t = 0; t < n; ++t) {
    all_shallow = all_shallow && depths[t] <= kMaxPerfectDepth;
    if (depths[t] <= kMaxPerfectDepth) slots += (int64_t{2} << depths[t]) - 1;
    nodes += model.trees[t].num_nodes;
  }
  if (all_shallow && slots <= kPerfectSlotsPerNode * nodes) return std::vector<bool>(n, true);
  std::vector<bool> pad(n, false);
  int64_t budget = kPerfectPaddingBytes;
  for (size_t t = 0; t < n; ++t) {
    if (depths[t] > kMaxPerfectDepth) continue;
    const int64_t tree_slots = (int64_t{2} << depths[t]) - 1;
    if (tree_slots <= kPerfectSlotsPerNode * model.trees[t].num_nodes) {
      pad[t] = true;
    } else if (padded_bytes<T>(depths[t]) <= std::min(budget, kPerfectTreeBytes)) {
      pad[t] = true;
      budget -= padded_bytes<T>(depths[t]);
    }
  }
  return pad;
}

}  // namespace

template <FloatOrDouble T>
void build_perfect_forest(TreeEnsembleModel<T>& model) {
  PerfectForest<T>& forest = model.perfect;
  forest = PerfectForest<T>{};
  bool le = false;
  if (model.trees.empty() || !is_simple_ensemble(model, &le)) return;
  std::vector<int32_t> depths(model.trees.size());
  for (size_t t = 0; t < depths.size(); ++t) depths[t] = detect_max_depth(model.trees[t]);
  const std::vector<bool> pad = trees_to_pad(model, depths);
  std::vector<PerfectTree> trees(model.trees.size());
  int64_t branches = 0;
  int64_t leaves = 0;
  bool any_padded = false;
  for (size_t t = 0; t < trees.size(); ++t) {
    // The offsets are used only when the totals, checked below, fit in int32.
    trees[t] = {pad[t] ? depths[t] : 0,
                static_cast<int32_t>(branches),
                static_cast<int32_t>(leaves),
                t < model.tree_group.size() ? model.tree_group[t] : 0,
                pad[t],
                false};
    if (!pad[t]) continue;
    any_padded = true;
    branches += (int64_t{1} << depths[t]) - 1;
    leaves += int64_t{1} << depths[t];
  }
  if (!any_padded || leaves > INT32_MAX) return;
  forest.trees = std::move(trees);
  forest.feature.resize(static_cast<size_t>(branches + kPerfectSlotPadding));
  forest.threshold.resize(static_cast<size_t>(branches + kPerfectSlotPadding));
  forest.leaf_value.resize(static_cast<size_t>(leaves));
  std::vector<int32_t> source;
  forest.routes_missing = true;
  for (size_t t = 0; t < forest.trees.size(); ++t) {
    PerfectTree& tree = forest.trees[t];
    tree.routes_missing = tree.padded && fill_perfect_tree(model.trees[t], tree, forest, source);
    forest.routes_missing = forest.routes_missing && tree.routes_missing;
  }
  forest.le_only = le;
  forest.built = true;
}

template void build_perfect_forest<float>(TreeEnsembleModel<float>&);
template void build_perfect_forest<double>(TreeEnsembleModel<double>&);

}  // namespace zyvo::rt::impl
