// A tree-ensemble regressor built in code, for the end-to-end tests that need a prediction that
// takes a while and for the load driver's forest: complete binary trees over one FLOAT32 input "x",
// summed into the FLOAT32 output "y". Plain functions, no state.
#pragma once

#include <cstdint>
#include <random>

#include "proto/zyvo.pb.h"

namespace zyvo::rt::testing {

// The frame of a single-output tree-ensemble regressor: a FLOAT32 input "x" of `features` columns,
// a FLOAT32 output "y" of one column, and one node "forest" that sums its trees. Returns the
// node's ensemble, empty, for the caller to fill.
inline zyvo::TreeEnsemble* add_forest_node(zyvo::ZYVOModel& model, int features) {
  auto* input = model.add_inputs();
  input->set_name("x");
  input->mutable_type()->set_dtype(zyvo::FLOAT32);
  input->mutable_type()->add_shape(-1);
  input->mutable_type()->add_shape(features);
  auto* output = model.add_outputs();
  output->set_name("y");
  output->mutable_type()->set_dtype(zyvo::FLOAT32);
  output->mutable_type()->add_shape(-1);
  output->mutable_type()->add_shape(1);
  zyvo::Node* node = model.add_nodes();
  node->set_name("forest");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  zyvo::TreeEnsemble* ensemble = node->mutable_tree_ensemble();
  ensemble->set_aggregation(zyvo::TreeEnsemble::SUM);
  return ensemble;
}

// `trees` complete binary trees of `depth` levels of LESS_THAN splits over `features` columns.
// Each split's feature and threshold (in [-1, 1]) and each leaf's value (in [-1/16, 1/16]) are
// drawn in node order from a generator seeded with `seed`, so a seed always gives the same model.
// The time of a prediction grows with rows x trees x depth. With `mixed_comparisons`, every other
// branch compares with LESS_OR_EQUAL instead: the ensemble then has more than one comparison, so
// batches take the general walks, not the ones kept for a single comparison throughout.
inline zyvo::ZYVOModel random_forest(int trees, int depth, int features, uint32_t seed,
                                     bool mixed_comparisons = false) {
  zyvo::ZYVOModel model;
  zyvo::TreeEnsemble* ensemble = add_forest_node(model, features);

  std::mt19937 random(seed);
  std::uniform_real_distribution<float> threshold(-1.0f, 1.0f);
  std::uniform_int_distribution<int> feature(0, features - 1);
  const int branches = (1 << depth) - 1;
  const int nodes = 2 * branches + 1;
  for (int t = 0; t < trees; ++t) {
    zyvo::Tree* tree = ensemble->add_trees();
    tree->set_num_nodes(nodes);
    zyvo::Tensor* thresholds = tree->mutable_split_threshold()->mutable_tensor();
    thresholds->mutable_type()->set_dtype(zyvo::FLOAT32);
    thresholds->mutable_type()->add_shape(nodes);
    zyvo::Tensor* leaves = tree->mutable_leaf_value()->mutable_tensor();
    leaves->mutable_type()->set_dtype(zyvo::FLOAT32);
    leaves->mutable_type()->add_shape(nodes);
    // Breadth-first numbering: node i has children 2i+1 and 2i+2; the branches come first.
    for (int i = 0; i < nodes; ++i) {
      const bool branch = i < branches;
      tree->add_node_kind(branch ? zyvo::Tree::BRANCH : zyvo::Tree::LEAF);
      tree->add_split_feature(branch ? feature(random) : -1);
      tree->add_split_op(mixed_comparisons && i % 2 == 1 ? zyvo::Tree::LESS_OR_EQUAL
                                                         : zyvo::Tree::LESS_THAN);
      thresholds->mutable_float32_data()->add_values(branch ? threshold(random) : 0.0f);
      leaves->mutable_float32_data()->add_values(branch ? 0.0f : threshold(random) / 16);
      tree->add_children_offset(branch ? 2 * i : -1);
      tree->add_children_count(branch ? 2 : 0);
    }
    for (int i = 0; i < branches; ++i) {
      tree->add_children_index(2 * i + 1);
      tree->add_children_index(2 * i + 2);
    }
  }
  return model;
}

}  // namespace zyvo::rt::testing
