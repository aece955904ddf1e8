/*
 * Checks the indices inside a converted tree and the fit of an ensemble around its trees, throwing
 * std::runtime_error at the first mismatch. The per-tree check searches depth first from the root
 * and sends each node through a bounds check before following that node's links. The ensemble
 * check compares weights, groups and leaf widths with the model but does not descend into the
 * trees, so each tree needs its own check as well. Nothing is modified and no state outlives a
 * call.
 */
#include "runtime/models/tree/tree_validate.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace zyvo::rt::impl {
namespace {

std::string tree_prefix(int index) { return "zyvo: tree " + std::to_string(index); }

[[noreturn]] void fail_node(int index, int node, const std::string& what) {
  throw std::runtime_error(tree_prefix(index) + " node " + std::to_string(node) + ": " + what);
}

bool uses_categories(SplitOp op) { return op == SplitOp::IN_SET || op == SplitOp::NOT_IN_SET; }

// Reads the per-node arrays at `node` unchecked, so the caller must already know that node lies in
// [0, num_nodes). A negative split_feature marks a leaf, whose child links and category fields are
// not looked at.
template <FloatOrDouble T>
void check_node(const FlatTree<T>& tree, int index, int node) {
  const int64_t n = tree.num_nodes;
  if (tree.split_feature[node] < 0) {
    if (tree.leaf_width > 1) {
      // Widened to 64 bits so that start + leaf_width cannot wrap around and slip under the bound.
      // With leaf_width 3 and 9 stored values, start 6 passes (6 + 3 = 9) and start 7 fails.
      const int64_t start = tree.leaf_vector_index[node];
      const int64_t size = static_cast<int64_t>(tree.leaf_vector.size());
      if (start < 0 || start + tree.leaf_width > size) {
        fail_node(index, node,
                  "leaf vector of " + std::to_string(tree.leaf_width) + " values at index " +
                      std::to_string(start) + " lies outside leaf_vector (" + std::to_string(size) +
                      " values)");
      }
    }
    return;
  }
  const struct {
    const char* name;
    int32_t child;
  } children[] = {{"first child", tree.first_child[node]},
                  {"second child", tree.second_child[node]},
                  {"default child", tree.default_child[node]}};
  for (const auto& link : children) {
    if (link.child < 0 || link.child >= n) {
      fail_node(index, node,
                std::string(link.name) + " " + std::to_string(link.child) +
                    " is not a node of the tree (num_nodes " + std::to_string(n) + ")");
    }
  }
  // A list without entries is skipped because eval_split does not use the offset unless the count
  // is positive.
  if (uses_categories(tree.split_op[node]) && tree.category_count[node] > 0) {
    const int64_t offset = tree.category_offset[node];
    const int64_t count = tree.category_count[node];
    const int64_t size = static_cast<int64_t>(tree.category_set.size());
    if (offset < 0 || offset + count > size) {
      fail_node(index, node,
                "category list of " + std::to_string(count) + " entries at offset " +
                    std::to_string(offset) + " lies outside category_set (" + std::to_string(size) +
                    " entries)");
    }
  }
}

}  // namespace

template <FloatOrDouble T>
void validate_flat_tree(const FlatTree<T>& tree, int index) {
  if (tree.num_nodes < 1) {
    throw std::runtime_error(tree_prefix(index) + " has num_nodes " +
                             std::to_string(tree.num_nodes) + "; a tree needs at least one node");
  }
  // Depth-first search from the root over every link a walk may follow. A link to a node that is
  // still on the search path closes a cycle; shared subtrees are fine.
  enum : uint8_t { kUnseen = 0, kOnPath = 1, kDone = 2 };
  std::vector<uint8_t> state(tree.num_nodes, kUnseen);
  struct Frame {
    int32_t node;
    int next_link;
  };
  // An explicit stack, since a chain-shaped tree can be as deep as num_nodes and recursion would
  // need that much call stack.
  std::vector<Frame> path;
  check_node(tree, index, 0);
  state[0] = kOnPath;
  path.push_back({0, 0});
  while (!path.empty()) {
    Frame& frame = path.back();
    const int32_t node = frame.node;
    if (tree.split_feature[node] < 0 || frame.next_link == 3) {
      state[node] = kDone;
      path.pop_back();
      continue;
    }
    // The advance must be stored before the push_back below, which may reallocate `path` and leave
    // `frame` dangling; `node` is a copy for the same reason.
    const int link = frame.next_link++;
    const int32_t child = link == 0   ? tree.first_child[node]
                          : link == 1 ? tree.second_child[node]
                                      : tree.default_child[node];
    // The whole subtree of a finished node has been searched, so each node is expanded once even
    // when a default child repeats the first or second child.
    if (state[child] == kDone) continue;
    // If node 0 links to 1 and node 1 links back to 0, node 0 is still on the path when 1 is
    // expanded, and the error names node 1 and child 0.
    if (state[child] == kOnPath) {
      fail_node(index, node, "child " + std::to_string(child) + " closes a cycle");
    }
    // Has to come before the push: the next turn reads this child's links and uses them as indices
    // into `state`.
    check_node(tree, index, child);
    state[child] = kOnPath;
    path.push_back({child, 0});
  }
}

void validate_tree_groups(const std::vector<int32_t>& groups) {
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i] < 0) {
      throw std::runtime_error("zyvo: TreeEnsemble tree_group entry " + std::to_string(i) + " is " +
                               std::to_string(groups[i]) + "; an output column is never negative");
    }
  }
}

template <FloatOrDouble T>
void validate_tree_ensemble(const TreeEnsembleModel<T>& model) {
  const size_t n_trees = model.trees.size();
  // Empty weights are accepted, and so are more weights than trees; only a shortfall is rejected.
  if (!model.tree_weights.empty() && model.tree_weights.size() < n_trees) {
    throw std::runtime_error("zyvo: TreeEnsemble tree_weights has " +
                             std::to_string(model.tree_weights.size()) + " values; expected " +
                             std::to_string(n_trees) + " (one per tree)");
  }
  for (size_t i = 0; i < model.tree_group.size(); ++i) {
    const int32_t group = model.tree_group[i];
    if (group < 0 || group >= model.n_outputs) {
      throw std::runtime_error("zyvo: TreeEnsemble tree_group entry " + std::to_string(i) + " is " +
                               std::to_string(group) + "; the model has " +
                               std::to_string(model.n_outputs) + " outputs");
    }
  }
  for (size_t t = 0; t < n_trees; ++t) {
    if (model.trees[t].leaf_width > model.n_outputs) {
      throw std::runtime_error(tree_prefix(static_cast<int>(t)) + " has leaf_width " +
                               std::to_string(model.trees[t].leaf_width) + " but the model has " +
                               std::to_string(model.n_outputs) + " outputs");
    }
  }
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here.
template void validate_flat_tree<float>(const FlatTree<float>&, int);
template void validate_flat_tree<double>(const FlatTree<double>&, int);
template void validate_tree_ensemble<float>(const TreeEnsembleModel<float>&);
template void validate_tree_ensemble<double>(const TreeEnsembleModel<double>&);

}  // namespace zyvo::rt::impl
