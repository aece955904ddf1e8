#include "runtime/models/anomaly/isolation_forest.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zyvo::rt::impl {
namespace {

constexpr double kEulerGamma = 0.5772156649015329;

// Where the walk goes from branch `node`: the position of its left child in `children`, or -1
// when the node stops the walk (no two children, or links outside the pool).
int64_t first_child_slot(const IsolationTree& tree, size_t node) {
  if (tree.children_count[node] < 2 || tree.children_offset[node] < 0) return -1;
  const int64_t slot = tree.children_offset[node];
  if (slot + 1 >= static_cast<int64_t>(tree.children.size())) return -1;
  return slot;
}

}  // namespace

void check_isolation_tree(const IsolationTree& tree, int index) {
  const size_t n = tree.is_leaf.size();
  const std::string name = "zyvo: anomaly detector: isolation tree " + std::to_string(index);
  if (tree.split_feature.size() != n || tree.threshold.size() != n ||
      tree.children_offset.size() != n || tree.children_count.size() != n ||
      tree.leaf_value.size() != n) {
    throw std::runtime_error(name + " has per-node arrays of different lengths");
  }
  if (n == 0) return;
  // Depth-first over the links a walk can take; meeting a node still on the path is a cycle.
  enum : uint8_t { kUnseen = 0, kOnPath = 1, kDone = 2 };
  std::vector<uint8_t> state(n, kUnseen);
  std::vector<std::pair<size_t, int>> path;  // node, children taken so far
  path.emplace_back(0, 0);
  state[0] = kOnPath;
  while (!path.empty()) {
    auto& [node, taken] = path.back();
    const int64_t slot = tree.is_leaf[node] ? -1 : first_child_slot(tree, node);
    if (slot < 0 || taken == 2) {
      state[node] = kDone;
      path.pop_back();
      continue;
    }
    const int child = tree.children[static_cast<size_t>(slot + taken)];
    ++taken;
    if (child < 0 || static_cast<size_t>(child) >= n) continue;  // the walk ends there
    if (state[child] == kOnPath) {
      throw std::runtime_error(name + " links node " + std::to_string(child) +
                               " back into its own path");
    }
    if (state[child] == kUnseen) {
      state[child] = kOnPath;
      path.emplace_back(static_cast<size_t>(child), 0);
    }
  }
}

double AnomalyDetectionNode::Impl::isolation_forest_score(const double* row) const {
  if (trees.empty()) return 0.0;
  const double m = static_cast<double>(max_samples);
  if (!(m > 1.0)) return 0.0;
  const double c = m == 2.0 ? 1.0 : 2.0 * (std::log(m - 1.0) + kEulerGamma) - 2.0 * (m - 1.0) / m;
  if (!(c > 0.0)) return 0.0;
  double sum = 0.0;
  for (const IsolationTree& tree : trees) {
    const size_t n = tree.is_leaf.size();
    int64_t node = 0;
    while (node >= 0 && static_cast<size_t>(node) < n) {
      const size_t i = static_cast<size_t>(node);
      if (tree.is_leaf[i]) break;
      const int feature = tree.split_feature[i];
      const double x = feature >= 0 && feature < n_features ? row[feature] : 0.0;
      const int64_t slot = first_child_slot(tree, i);
      if (slot < 0) break;
      // x <= threshold fails for NaN, which therefore goes right.
      node = tree.children[static_cast<size_t>(x <= tree.threshold[i] ? slot : slot + 1)];
    }
    // A negative child number or one past the tree adds nothing.
    if (node >= 0 && static_cast<size_t>(node) < n) sum += tree.leaf_value[node];
  }
  const double mean = sum / static_cast<double>(trees.size());
  return -std::exp2(-mean / c);
}

}  // namespace zyvo::rt::impl
