/*
 * Turns a single tree or a tree ensemble into a node around a tree engine. Each file tree is
 * flattened into per-node arrays in double, after its node count has been checked against the
 * lists it carries, and is then validated alone and as part of the model. The precision is chosen
 * last, from the element types stored in the file: the model goes to the engine as it is or
 * narrowed to float. A single tree takes the same path as an ensemble of one.
 */
#include "runtime/loader/bodies/tree_conversion.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/expression_conversion.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/tree/tree_engine.h"
#include "runtime/models/tree/tree_ensemble_node.h"
#include "runtime/models/tree/tree_flags.h"
#include "runtime/models/tree/tree_validate.h"

namespace zyvo::rt::impl {
namespace {

// Bytes one node adds to the converted, narrowed and prepared model: per-node arrays, the float
// copy and the walk records. A packed list entry can be a single byte of the file, so the nodes
// are charged, beyond the bytes of the tree's own message, against the load's allowance.
constexpr uint64_t kBytesPerNode = 96;

bool is_double_tensor(const zyvo::TensorValue& value, const DenseEntryMap& tensors) {
  return holds_doubles(unwrap_tv(value, tensors));
}

template <typename List>
int list_entry(const List& list, int64_t i, int fallback) {
  // Per-node lists may be shorter than the node count; an index past the end reads as the
  // fallback. The comparison is done in 64 bits before the index is narrowed.
  return i < list.size() ? static_cast<int>(list.Get(static_cast<int>(i))) : fallback;
}

SplitOp split_op_from_file(int value) {
  // File values 2 to 9 keep their number, unlike the aggregation values below, which shift by one.
  // Anything else gives LESS_THAN.
  return value >= 2 && value <= 9 ? static_cast<SplitOp>(value) : SplitOp::LESS_THAN;
}

AggregationKind aggregation_from_file(int value) {
  // File value 2 becomes the enumerator with value 1, and 8 the one with value 7. Anything else
  // gives SUM.
  return value >= 2 && value <= 8 ? static_cast<AggregationKind>(value - 1) : AggregationKind::SUM;
}

// Refuses a num_nodes that asks for far more nodes than the tree's lists describe, or for more
// memory than the file carries and the load may still add, before any per-node array is sized.
void check_node_count(const zyvo::Tree& tree, size_t n_thresholds, size_t n_leaf_values,
                      int tree_index) {
  const int64_t n = tree.num_nodes();
  if (n < 1) {
    throw std::runtime_error("zyvo: tree " + std::to_string(tree_index) + " has num_nodes " +
                             std::to_string(n) + "; a tree needs at least one node");
  }
  // The lists compared here hold one entry per node. The shared lists that nodes point into, such
  // as children_index and category_set, are left out because their length says nothing about the
  // node count.
  const int64_t longest = std::max<int64_t>(
      {tree.node_kind_size(), tree.split_feature_size(), tree.split_op_size(),
       tree.category_set_offset_size(), tree.category_set_count_size(), tree.children_offset_size(),
       tree.children_count_size(), tree.default_child_size(), tree.leaf_vector_index_size(),
       static_cast<int64_t>(n_thresholds), static_cast<int64_t>(n_leaf_values)});
  // Some excess is accepted because missing entries have defaults.
  if (n > longest + kMaxTreeNodesBeyondLists) {
    throw std::runtime_error("zyvo: tree " + std::to_string(tree_index) + " has num_nodes " +
                             std::to_string(n) + " but its longest per-node list has only " +
                             std::to_string(longest) + " entries");
  }
  // The node count is at least 1 here, so the cast keeps its value. For example, 100 nodes need
  // 9600 bytes; if the tree's message is 4000 bytes long, the remaining 5600 are charged.
  const uint64_t needed = static_cast<uint64_t>(n) * kBytesPerNode;
  const uint64_t carried = tree.ByteSizeLong();
  if (needed > carried) {
    LoadLimits::charge_padding("tree " + std::to_string(tree_index), needed - carried);
  }
}

// The engine in the chosen precision, wrapped in a node carrying the file node's names.
std::unique_ptr<GraphNode> make_node(const zyvo::Node& node, const TreeEnsembleModel<double>& model,
                                     bool use_double) {
  // The model arrives in double in both cases; the float engine is built from a narrowed copy.
  std::unique_ptr<TreeEnsembleNode::Impl> engine =
      use_double ? make_tree_ensemble_impl_f64(model)
                 : make_tree_ensemble_impl(narrow_tree_ensemble_model(model));
  auto result = std::make_unique<TreeEnsembleNode>(std::move(engine));
  fill_node_names(node, *result);
  return result;
}

}  // namespace

// Flattens one file tree. Thresholds and scalar leaf values are read first, because
// check_node_count needs their lengths and has to run before the arrays are sized by num_nodes.
FlatTree<double> convert_flat_tree_input(const zyvo::Tree& tree, const DenseEntryMap& tensors,
                                         int tree_index) {
  const std::vector<double> thresholds = optional_values<double>(tree.split_threshold(), tensors);
  // A width that is unset, zero or negative counts as 1, meaning scalar leaves.
  const int width = std::max(tree.leaf_width(), 1);
  std::vector<double> leaf_values;
  // With vector leaves the scalar list is not read, so it counts as empty in the node count check.
  if (width == 1) leaf_values = optional_values<double>(tree.leaf_value(), tensors);
  check_node_count(tree, thresholds.size(), leaf_values.size(), tree_index);

  FlatTree<double> out;
  const int32_t n = tree.num_nodes();
  out.num_nodes = n;
  out.leaf_width = width;
  // In the index arrays -1 stands for none, so a node that no list describes has no feature and no
  // children.
  out.split_feature.assign(n, -1);
  out.first_child.assign(n, -1);
  out.second_child.assign(n, -1);
  out.default_child.assign(n, -1);
  out.threshold.assign(n, 0.0);
  out.split_op.assign(n, SplitOp::LESS_THAN);

  for (int32_t i = 0; i < n; ++i) {
    // Leaves keep the initial values. A node past the end of node_kind is not skipped, and takes
    // whatever the other lists hold for it.
    if (i < tree.node_kind_size() && tree.node_kind(i) == zyvo::Tree::LEAF) continue;
    out.split_feature[i] = list_entry(tree.split_feature(), i, -1);
    out.threshold[i] = static_cast<size_t>(i) < thresholds.size() ? thresholds[i] : 0.0;
    out.split_op[i] = split_op_from_file(list_entry(tree.split_op(), i, 0));
    const int offset = list_entry(tree.children_offset(), i, -1);
    // A node's children are the entries of children_index that start at its offset. With offset 4,
    // count 2 and 6 entries, the children are entries 4 and 5; with 5 entries the second child
    // stays -1. Entries after the second are not read.
    if (i < tree.children_count_size()) {
      const int count = tree.children_count(i);
      const int64_t size = tree.children_index_size();
      if (offset >= 0 && count >= 1 && offset < size)
        out.first_child[i] = tree.children_index(offset);
      // The sum is formed in 64 bits, so an offset at the top of the int range cannot overflow.
      if (offset >= 0 && count >= 2 && int64_t{offset} + 1 < size) {
        out.second_child[i] = tree.children_index(offset + 1);
      }
    }
    // Without an entry of its own, the default child is the second child, so this line has to
    // follow the assignment of second_child.
    out.default_child[i] = list_entry(tree.default_child(), i, out.second_child[i]);
  }

  if (width == 1) {
    out.leaf_value.assign(n, 0.0);
    // A short list leaves 0.0 for the remaining nodes, and entries beyond the node count are
    // dropped.
    std::copy_n(leaf_values.begin(), std::min<size_t>(n, leaf_values.size()),
                out.leaf_value.begin());
  } else {
    out.leaf_vector = optional_values<double>(tree.leaf_vector(), tensors);
    // The vectors lie in one flat list, and a node without an index entry keeps -1.
    out.leaf_vector_index.assign(n, -1);
    const int copied = std::min(n, tree.leaf_vector_index_size());
    std::copy_n(tree.leaf_vector_index().begin(), copied, out.leaf_vector_index.begin());
  }

  out.category_offset.assign(n, 0);
  out.category_count.assign(n, 0);
  std::copy_n(tree.category_set_offset().begin(), std::min(n, tree.category_set_offset_size()),
              out.category_offset.begin());
  std::copy_n(tree.category_set_count().begin(), std::min(n, tree.category_set_count_size()),
              out.category_count.begin());
  out.category_set.assign(tree.category_set().begin(), tree.category_set().end());

  for (const zyvo::Tree::ComplexPredicate& entry : tree.complex_predicates()) {
    // If two entries name the same node, the later one replaces the earlier.
    out.complex_predicates[entry.node_index()] = convert_predicate(entry.predicate());
  }
  // Comes last so that it sees the finished arrays and predicates.
  compute_tree_flags(out);
  return out;
}

std::unique_ptr<GraphNode> convert_tree(const zyvo::Node& node, const DenseEntryMap& tensors) {
  const zyvo::Tree& body = node.tree();
  TreeEnsembleModel<double> model;
  model.trees.push_back(convert_flat_tree_input(body, tensors, 0));
  validate_flat_tree(model.trees[0], 0);
  // A lone tree has no groups, so its leaf width is the output count.
  model.n_outputs = model.trees[0].leaf_width;
  model.n_trees = 1;
  validate_tree_ensemble(model);
  const bool use_double = is_double_tensor(body.split_threshold(), tensors) ||
                          is_double_tensor(body.leaf_value(), tensors);
  return make_node(node, model, use_double);
}

std::unique_ptr<GraphNode> convert_tree_ensemble(const zyvo::Node& node,
                                                 const DenseEntryMap& tensors) {
  const zyvo::TreeEnsemble& body = node.tree_ensemble();
  TreeEnsembleModel<double> model;
  model.aggregation = aggregation_from_file(body.aggregation());
  model.post_transform = post_transform_from_file(body.post_transform());
  if (body.has_base_scores())
    model.base_scores = optional_values<double>(body.base_scores(), tensors);
  if (body.has_tree_weights())
    model.tree_weights = optional_values<double>(body.tree_weights(), tensors);
  model.tree_group.assign(body.tree_group().begin(), body.tree_group().end());

  model.trees.reserve(body.trees_size());
  for (int t = 0; t < body.trees_size(); ++t) {
    model.trees.push_back(convert_flat_tree_input(body.trees(t), tensors, t));
    // Validating inside the loop ties an error to its tree index and stops before later trees are
    // converted.
    validate_flat_tree(model.trees.back(), t);
  }
  model.n_trees = static_cast<int32_t>(model.trees.size());

  validate_tree_groups(model.tree_group);
  if (!model.tree_group.empty()) {
    // The largest group plus one, in 64 bits; a score row of that width must fit the load's
    // allowance (a group number costs the file a few bytes, its row a double per output).
    const int64_t outputs =
        int64_t{*std::max_element(model.tree_group.begin(), model.tree_group.end())} + 1;
    LoadLimits::admit_tensor("TreeEnsemble outputs", 1, outputs, sizeof(double),
                             model.tree_group.size());
    // Narrowed after the width has been admitted above. Groups 0, 2 and 1 give 3 outputs.
    model.n_outputs = static_cast<int32_t>(outputs);
  } else {
    // Without groups, the first tree's leaf width is the output count; an ensemble with no trees
    // gets 1.
    model.n_outputs = model.trees.empty() ? 1 : model.trees[0].leaf_width;
  }
  // Overrides the count found above and has to come before the base score check, which then
  // accepts 1 or 2 values.
  if (model.post_transform == PostTransform::SIGMOID_BINARY) model.n_outputs = 2;

  const size_t k = model.base_scores.size();
  // With 3 outputs, a list of 0, 1 or 3 base scores passes and one of 2 is refused.
  if (k != 0 && k != 1 && k != static_cast<size_t>(model.n_outputs)) {
    throw std::runtime_error("zyvo: TreeEnsemble base_scores has " + std::to_string(k) +
                             " values; expected 1 or " + std::to_string(model.n_outputs) +
                             " (one per output)");
  }
  model.n_features = 0;
  validate_tree_ensemble(model);

  bool use_double = false;
  // One engine runs all the trees, so a single double tensor in any of them makes the whole
  // ensemble double.
  for (const zyvo::Tree& tree : body.trees()) {
    if (is_double_tensor(tree.split_threshold(), tensors) ||
        is_double_tensor(tree.leaf_value(), tensors) ||
        is_double_tensor(tree.leaf_vector(), tensors)) {
      use_double = true;
      break;
    }
  }
  return make_node(node, model, use_double);
}

}  // namespace zyvo::rt::impl
