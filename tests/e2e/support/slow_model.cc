#include "support/slow_model.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "proto/zyvo.pb.h"

namespace zyvo_e2e {

void write_slow_model(const std::filesystem::path& path, int trees, int depth) {
  zyvo::ZYVOModel model;
  auto* input = model.add_inputs();
  input->set_name("x");
  input->mutable_type()->set_dtype(zyvo::FLOAT32);
  input->mutable_type()->add_shape(-1);
  input->mutable_type()->add_shape(kSlowModelFeatures);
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

  std::mt19937 random(20240611);
  std::uniform_real_distribution<float> threshold(-1.0f, 1.0f);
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
      tree->add_split_feature(branch ? (i + t) % kSlowModelFeatures : -1);
      tree->add_split_op(zyvo::Tree::LESS_THAN);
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
  std::ofstream out(path, std::ios::binary);
  model.SerializeToOstream(&out);
}

SlowModelFile::SlowModelFile()
    : path_(std::filesystem::temp_directory_path() /
            ("zyvo-e2e-slow-" + std::to_string(::getpid()) + ".zyvo")) {
  write_slow_model(path_);
}

SlowModelFile::~SlowModelFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<float> slow_input(int rows) {
  std::vector<float> values(static_cast<size_t>(rows) * kSlowModelFeatures);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 17) / 8.0f - 1.0f;
  return values;
}

}  // namespace zyvo_e2e
