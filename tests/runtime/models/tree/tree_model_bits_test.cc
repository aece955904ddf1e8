// One answer whatever the pool and whatever the neighbours: tree models loaded through the public
// API on one and on four threads, their rows predicted one at a time and all together, give the
// same bits in every cell. Covers the one-row paths (the tree-parallel sum of a large boosted
// model included), the blocked walks of batches and the executor's row chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/tensor.h"
#include "support/same_answer.h"

namespace tree_model_bits_test {
namespace {

using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

struct ModelShape {
  const char* name;
  int trees;
  int max_depth;
  double leaf_probability;  // of a node above max_depth
  int leaf_width;           // 1: one value per leaf
  int n_outputs;            // the outputs' width (leaf_width, or 1)
  bool le;                  // LESS_OR_EQUAL, else LESS_THAN
  bool doubles;             // FLOAT64 thresholds and leaves: a double engine
  zyvo::TreeEnsemble::Aggregation aggregation;
  zyvo::PostTransform post_transform;
  bool classifier;  // label and probabilities, else one output "y"
};

constexpr int kFeatures = 8;

// A tensor value of `values`, FLOAT64 or FLOAT32 as the shape says.
void fill_values(zyvo::TensorValue* value, const std::vector<double>& values, bool doubles) {
  zyvo::Tensor* tensor = value->mutable_tensor();
  tensor->mutable_type()->set_dtype(doubles ? zyvo::FLOAT64 : zyvo::FLOAT32);
  tensor->mutable_type()->add_shape(static_cast<int64_t>(values.size()));
  for (double v : values) {
    if (doubles) {
      tensor->mutable_float64_data()->add_values(v);
    } else {
      tensor->mutable_float32_data()->add_values(static_cast<float>(v));
    }
  }
}

// Random trees, numbered breadth first; each branch sends missing values to either child.
zyvo::ZYVOModel ensemble_model(const ModelShape& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> feature(0, kFeatures - 1);
  zyvo::ZYVOModel model;
  auto* input = model.add_inputs();
  input->set_name("x");
  input->mutable_type()->set_dtype(zyvo::FLOAT32);
  input->mutable_type()->add_shape(-1);
  input->mutable_type()->add_shape(kFeatures);
  const auto score_type = shape.doubles ? zyvo::FLOAT64 : zyvo::FLOAT32;
  zyvo::Node* node = model.add_nodes();
  node->set_name("ensemble");
  node->add_inputs()->mutable_name()->set_value("x");
  std::vector<std::pair<std::string, zyvo::DataType>> outputs;
  if (shape.classifier) {
    outputs = {{"label", zyvo::INT64}, {"probabilities", score_type}};
  } else {
    outputs = {{"y", score_type}};
  }
  for (const auto& [name, type] : outputs) {
    auto* output = model.add_outputs();
    output->set_name(name);
    output->mutable_type()->set_dtype(type);
    output->mutable_type()->add_shape(-1);
    output->mutable_type()->add_shape(name == "label" ? 1 : shape.n_outputs);
    node->add_outputs()->set_name(name);
  }
  zyvo::TreeEnsemble* ensemble = node->mutable_tree_ensemble();
  ensemble->set_aggregation(shape.aggregation);
  ensemble->set_post_transform(shape.post_transform);
  if (shape.aggregation == zyvo::TreeEnsemble::SUM) {
    fill_values(ensemble->mutable_base_scores(), {0.125}, shape.doubles);
  }
  for (int t = 0; t < shape.trees; ++t) {
    zyvo::Tree* tree = ensemble->add_trees();
    if (shape.leaf_width > 1) tree->set_leaf_width(shape.leaf_width);
    std::vector<int> depth = {0};
    std::vector<double> thresholds;
    std::vector<double> leaf_values;
    std::vector<double> leaf_vector;
    for (size_t i = 0; i < depth.size(); ++i) {
      const bool leaf =
          depth[i] >= shape.max_depth || (depth[i] > 0 && unit(rng) < shape.leaf_probability);
      tree->add_node_kind(leaf ? zyvo::Tree::LEAF : zyvo::Tree::BRANCH);
      tree->add_split_op(shape.le ? zyvo::Tree::LESS_OR_EQUAL : zyvo::Tree::LESS_THAN);
      if (leaf) {
        tree->add_split_feature(-1);
        thresholds.push_back(0);
        tree->add_children_offset(-1);
        tree->add_children_count(0);
        tree->add_default_child(-1);
        if (shape.leaf_width == 1) {
          leaf_values.push_back((unit(rng) - 0.5) / 8);
        } else {
          // Class shares, as a random forest's leaves hold them.
          tree->add_leaf_vector_index(static_cast<int32_t>(leaf_vector.size()));
          std::vector<double> counts(static_cast<size_t>(shape.leaf_width));
          double total = 0;
          for (double& c : counts) total += c = std::floor(unit(rng) * 7);
          for (double c : counts) leaf_vector.push_back(total > 0 ? c / total : 0.0);
          leaf_values.push_back(0);
        }
        continue;
      }
      if (shape.leaf_width > 1) tree->add_leaf_vector_index(-1);
      leaf_values.push_back(0);
      const int first = static_cast<int>(depth.size());
      depth.push_back(depth[i] + 1);
      depth.push_back(depth[i] + 1);
      tree->add_split_feature(feature(rng));
      thresholds.push_back(std::round((unit(rng) * 4 - 2) * 64) / 64);
      tree->add_children_offset(tree->children_index_size());
      tree->add_children_count(2);
      tree->add_children_index(first);
      tree->add_children_index(first + 1);
      tree->add_default_child(unit(rng) < 0.4 ? first : first + 1);
    }
    tree->set_num_nodes(static_cast<int32_t>(depth.size()));
    fill_values(tree->mutable_split_threshold(), thresholds, shape.doubles);
    if (shape.leaf_width == 1) {
      fill_values(tree->mutable_leaf_value(), leaf_values, shape.doubles);
    } else {
      fill_values(tree->mutable_leaf_vector(), leaf_vector, shape.doubles);
    }
  }
  return model;
}

std::unique_ptr<Model> load(const zyvo::ZYVOModel& message, int n_threads) {
  const std::string bytes = message.SerializeAsString();
  LoadOptions options;
  options.n_threads = n_threads;
  auto loaded = Model::load(bytes.data(), bytes.size(), options);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// Rows on the thresholds' grid and beyond it, some values missing.
std::vector<float> random_rows(int rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> x(static_cast<size_t>(rows) * kFeatures);
  for (float& v : x) {
    const double u = unit(rng);
    v = u < 0.03  ? std::numeric_limits<float>::quiet_NaN()
        : u < 0.5 ? static_cast<float>(std::round((unit(rng) * 4 - 2) * 64) / 64)
                  : static_cast<float>(unit(rng) * 5 - 2.5);
  }
  return x;
}

TensorMap predict(const Model& model, const std::vector<float>& x, int first, int rows) {
  TensorMap inputs;
  const auto* begin = x.data() + static_cast<size_t>(first) * kFeatures;
  inputs["x"] =
      Tensor::from_floats(rows, kFeatures, std::vector<float>(begin, begin + rows * kFeatures));
  auto result = model.predict(inputs, {});
  EXPECT_TRUE(result.ok()) << result.message();
  return result.ok() ? std::move(result).value() : TensorMap{};
}

// Every cell of `one` (row 0) is that of row `r` in `all`, bit for bit.
void expect_row(const TensorMap& all, int r, const TensorMap& one, const std::string& what) {
  for (const auto& [name, tensor] : one) {
    ASSERT_EQ(all.count(name), 1u) << what << " " << name;
    const Tensor& batch = all.at(name);
    ASSERT_EQ(tensor.rows, 1) << what << " " << name;
    ASSERT_EQ(batch.cols, tensor.cols) << what << " " << name;
    for (int c = 0; c < tensor.cols; ++c) {
      ASSERT_TRUE(zyvo::rt::testing::same_cell(batch, r, c, tensor, 0, c))
          << what << " " << name << " row " << r << " column " << c << ": "
          << zyvo::rt::testing::cell_text(batch, r, c) << " against "
          << zyvo::rt::testing::cell_text(tensor, 0, c);
    }
  }
}

TEST(TreeModelBitsTest, OneRowAndBatchAnswersAreTheSameOnEveryPool) {
  const auto sum = zyvo::TreeEnsemble::SUM;
  const auto average = zyvo::TreeEnsemble::AVERAGE;
  const std::vector<ModelShape> shapes = {
      // A boosted logistic model large enough for the tree-parallel one-row sum.
      {"boosted logistic", 240, 6, 0.15, 1, 1, false, false, sum, zyvo::SIGMOID, false},
      {"boosted regressor in double", 210, 5, 0.2, 1, 1, false, true, sum, zyvo::IDENTITY, false},
      {"random forest of class shares", 40, 18, 0.3, 3, 3, true, true, average, zyvo::IDENTITY,
       true},
      {"random forest regressor", 30, 20, 0.3, 1, 1, true, true, average, zyvo::IDENTITY, false},
      {"float forest of class shares", 30, 14, 0.3, 4, 4, true, false, average, zyvo::IDENTITY,
       true},
  };
  const int rows = 400;
  for (size_t k = 0; k < shapes.size(); ++k) {
    const ModelShape& shape = shapes[k];
    const zyvo::ZYVOModel message = ensemble_model(shape, 90 + static_cast<uint32_t>(k));
    const auto alone = load(message, 1);
    const auto pooled = load(message, 4);
    ASSERT_NE(alone, nullptr) << shape.name;
    ASSERT_NE(pooled, nullptr) << shape.name;
    const std::vector<float> x = random_rows(rows, 7 + static_cast<uint32_t>(k));
    // All rows at once, on one thread and split over the pool's workers.
    const TensorMap batch = predict(*alone, x, 0, rows);
    const TensorMap split = predict(*pooled, x, 0, rows);
    // Rows 100 to 116 as a batch of their own: a row's answer does not depend on its neighbours.
    const int part_first = 100;
    const int part_rows = 17;
    const TensorMap part = predict(*alone, x, part_first, part_rows);
    for (int r = 0; r < rows; ++r) {
      const std::string what = std::string(shape.name) + ", row " + std::to_string(r);
      const TensorMap one = predict(*alone, x, r, 1);
      expect_row(batch, r, one, what + " alone, one thread");
      expect_row(batch, r, predict(*pooled, x, r, 1), what + " alone, four threads");
      expect_row(split, r, one, what + " in a batch over four threads");
      if (r >= part_first && r < part_first + part_rows) {
        expect_row(part, r - part_first, one, what + " in 17 rows");
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tree_model_bits_test
