// Models at the edges of the load bounds that their bodies define completely: a large sparse
// constant that stores one cell, a verification case whose actual value is NaN, an elliptic
// envelope of 500 features without a precision matrix, tree groups above the tree count, and a
// local outlier factor of 65,000 samples without features. Each loads and predicts what its
// body defines; the bounds measure what a load really allocates and computes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "support/fixture_models.h"

namespace accepted_models_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LoadOptions serial_options() {
  LoadOptions options;
  options.n_threads = 1;
  return options;
}

Tensor column(const std::vector<float>& values) {
  Tensor t = Tensor::dense(DataType::FLOAT32, static_cast<int>(values.size()), 1);
  std::memcpy(t.mutable_data(), values.data(), values.size() * sizeof(float));
  return t;
}

void declare(zyvo::ZYVOModel& model, const std::string& input, const std::string& output,
             int64_t output_width) {
  auto* in = model.add_inputs();
  in->set_name(input);
  in->mutable_type()->set_dtype(zyvo::FLOAT32);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(-1);
  auto* out = model.add_outputs();
  out->set_name(output);
  out->mutable_type()->add_shape(-1);
  out->mutable_type()->add_shape(output_width);
}

// A rows x cols sparse entry "s" whose one stored cell (rows - 1, cols - 1) holds 3 and whose
// other cells read 0.5.
void add_sparse_entry(zyvo::ZYVOModel& model, int rows, int cols) {
  auto* sparse = model.add_tensor_entries();
  sparse->set_id("s");
  auto* tensor = sparse->mutable_sparse();
  tensor->mutable_type()->add_shape(rows);
  tensor->mutable_type()->add_shape(cols);
  tensor->mutable_default_value()->set_float_value(0.5f);
  auto* csr = tensor->mutable_csr();
  csr->add_indices(cols - 1);
  for (int r = 0; r < rows; ++r) csr->add_indptr(0);
  csr->add_indptr(1);
  csr->mutable_float32_data()->add_values(3.0f);
}

void add_node(zyvo::ZYVOModel& model, const std::string& op, const std::string& input,
              const std::string& output) {
  auto* node = model.add_nodes();
  node->set_name(op);
  node->set_domain("zyvo.core");
  node->set_op(op);
  node->add_inputs()->mutable_name()->set_value(input);
  node->add_outputs()->set_name(output);
}

// 600 x 600 holding one cell, made dense by SparseToDense: 360,000 cells, within what the
// densification allows for one stored cell.
std::string sparse_600() {
  zyvo::ZYVOModel model;
  declare(model, "x", "dense", 600);
  add_sparse_entry(model, 600, 600);
  add_node(model, "SparseToDense", "s", "dense");
  return model.SerializeAsString();
}

// 5000 x 5000 holding one cell, read by nothing but the declared output that names it; the
// model's other output is the input copied.
std::string sparse_5000() {
  zyvo::ZYVOModel model;
  declare(model, "x", "y", 1);
  auto* whole = model.add_outputs();
  whole->set_name("s");
  add_sparse_entry(model, 5000, 5000);
  add_node(model, "Identity", "x", "y");
  return model.SerializeAsString();
}

std::string body_model(const std::function<void(zyvo::Node&)>& fill) {
  zyvo::ZYVOModel model;
  declare(model, "x", "score", 1);
  auto* node = model.add_nodes();
  node->set_name("detector");
  node->add_outputs()->set_name("score");
  fill(*node);
  return model.SerializeAsString();
}

constexpr int kEnvelopeFeatures = 500;

double envelope_location(int j) { return 0.01 * j; }

// 500 location values and no precision: the identity is the precision matrix.
std::string envelope_500() {
  return body_model([](zyvo::Node& node) {
    node.add_inputs()->mutable_name()->set_value("x");
    auto* location = node.mutable_anomaly_detection()
                         ->mutable_elliptic_envelope()
                         ->mutable_location()
                         ->mutable_tensor()
                         ->mutable_float64_data();
    for (int j = 0; j < kEnvelopeFeatures; ++j) location->add_values(envelope_location(j));
  });
}

// -(x - location)ᵀ · I · (x - location), the identity written out and every sum taken in order.
double envelope_score(const std::vector<double>& x) {
  const int n = kEnvelopeFeatures;
  std::vector<double> d(n);
  for (int j = 0; j < n; ++j) d[j] = x[j] - envelope_location(j);
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int j = 0; j < n; ++j) row += (i == j ? 1.0 : 0.0) * d[j];
    total += d[i] * row;
  }
  return -total;
}

constexpr int kLofSamples = 65000;
constexpr int kLofNeighbours = 20;

// 65,000 reference samples of no features; the node reads no input.
std::string lof_65000() {
  return body_model([](zyvo::Node& node) {
    auto* lof = node.mutable_anomaly_detection()->mutable_local_outlier_factor();
    lof->set_n_neighbors(kLofNeighbours);
    auto* type = lof->mutable_reference_samples()->mutable_tensor()->mutable_type();
    type->add_shape(kLofSamples);
    type->add_shape(0);
  });
}

// Every distance between rows of no features is 0, so every k-distance and reach distance is 0:
// each density is 1 / (0 + 1e-10), and the score minus the mean neighbour density over the row's.
double lof_score() {
  const int k = kLofNeighbours;
  double reach = 0.0;
  for (int j = 0; j < k; ++j) reach += 0.0;
  const double density = 1.0 / (reach / k + 1e-10);
  double neighbours = 0.0;
  for (int j = 0; j < k; ++j) neighbours += density;
  return -neighbours / (k * density);
}

float sigmoid(float s) { return 1.0f / (1.0f + std::exp(-s)); }

struct Cell {
  std::string output;
  int row, col;
  double value;  // NaN: a NaN
};

struct Case {
  const char* name;
  std::string fixture;                 // "loader/accepted/<name>", or empty for `bytes`
  std::function<std::string()> bytes;  // a model built here
  TensorMap inputs;
  std::vector<Cell> cells;
};

TEST(AcceptedModelsTest, LoadAndPredictWhatTheirBodiesDefine) {
  std::vector<double> row_at_one(kEnvelopeFeatures, 1.0);
  std::vector<double> row_with_inf = row_at_one;
  row_with_inf[7] = kInf;
  Tensor envelope_rows = Tensor::dense(DataType::FLOAT32, 2, kEnvelopeFeatures);
  auto* envelope_data = static_cast<float*>(envelope_rows.mutable_data());
  for (int j = 0; j < kEnvelopeFeatures; ++j) {
    envelope_data[j] = static_cast<float>(row_at_one[j]);
    envelope_data[kEnvelopeFeatures + j] = static_cast<float>(row_with_inf[j]);
  }
  const float s = sigmoid(0.4f);

  std::vector<Case> cases;
  cases.push_back({"sparse 600 x 600 entry",
                   "",
                   sparse_600,
                   {{"x", column({1})}},
                   {{"dense", 599, 599, 3.0}, {"dense", 0, 0, 0.5}, {"dense", 599, 598, 0.5}}});
  cases.push_back({"sparse 5000 x 5000 entry",
                   "",
                   sparse_5000,
                   {{"x", column({4, 5})}},
                   {{"y", 0, 0, 4.0},
                    {"y", 1, 0, 5.0},
                    {"s", 4999, 4999, 3.0},
                    {"s", 0, 0, 0.5},
                    {"s", 2500, 4999, 0.5}}});
  cases.push_back({"NaN actual in verification",
                   "nan_actual_verification",
                   nullptr,
                   {{"x", column({2, std::numeric_limits<float>::quiet_NaN()})}},
                   {{"y", 0, 0, 2.0}, {"y", 1, 0, kNaN}}});
  cases.push_back({"500-feature envelope without precision",
                   "",
                   envelope_500,
                   {{"x", std::move(envelope_rows)}},
                   {{"score", 0, 0, envelope_score(row_at_one)},
                    {"score", 1, 0, envelope_score(row_with_inf)}}});
  cases.push_back({"groups [0, 2] over 2 trees",
                   "groups_beyond_trees",
                   nullptr,
                   {{"x", column({-1, 1})}},
                   {{"y", 0, 0, 1},
                    {"y", 0, 1, 0},
                    {"y", 0, 2, 10},
                    {"y", 1, 0, 2},
                    {"y", 1, 1, 0},
                    {"y", 1, 2, 20}}});
  cases.push_back({"SIGMOID_BINARY in group 1",
                   "sigmoid_binary_group_one",
                   nullptr,
                   {{"x", column({-1, 1})}},
                   {{"p", 0, 0, 1.0f - s}, {"p", 0, 1, s}, {"p", 1, 0, 1.0f - s}, {"p", 1, 1, s}}});
  cases.push_back({"N = 65,000 local outlier factor without features",
                   "",
                   lof_65000,
                   {{"x", column({0, 0, 0})}},
                   {{"score", 0, 0, lof_score()}, {"score", 2, 0, lof_score()}}});

  for (const Case& c : cases) {
    std::unique_ptr<Model> model;
    if (c.fixture.empty()) {
      const std::string bytes = c.bytes();
      auto loaded = Model::load(bytes.data(), bytes.size(), serial_options());
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
      model = std::move(loaded).value();
    } else {
      model =
          zyvo::rt::testing::load_fixture_model("loader/accepted/" + c.fixture, serial_options());
      ASSERT_NE(model, nullptr) << c.name;
    }
    auto predicted = model->predict(c.inputs, {});
    ASSERT_TRUE(predicted.ok()) << c.name << ": " << predicted.message();
    const TensorMap& outputs = predicted.value();
    for (const Cell& cell : c.cells) {
      const auto found = outputs.find(cell.output);
      ASSERT_NE(found, outputs.end()) << c.name << ": no output " << cell.output;
      const double got = found->second.get(cell.row, cell.col);
      if (std::isnan(cell.value)) {
        EXPECT_TRUE(std::isnan(got))
            << c.name << " " << cell.output << "(" << cell.row << ", " << cell.col << ") = " << got;
      } else {
        EXPECT_EQ(got, cell.value)
            << c.name << " " << cell.output << "(" << cell.row << ", " << cell.col << ")";
      }
    }
  }
}

TEST(AcceptedModelsTest, ASparseConstantIsMadeDenseOnlyWithinWhatItStores) {
  // The 5000 x 5000 entry loads, but a node that would expand it to 25,000,000 cells fails the
  // prediction instead of allocating them.
  zyvo::ZYVOModel message;
  declare(message, "x", "dense", 5000);
  add_sparse_entry(message, 5000, 5000);
  add_node(message, "SparseToDense", "s", "dense");
  const std::string bytes = message.SerializeAsString();
  auto loaded = Model::load(bytes.data(), bytes.size(), serial_options());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const auto predicted = loaded.value()->predict({{"x", column({1})}}, {});
  ASSERT_FALSE(predicted.ok());
  EXPECT_EQ(predicted.message(),
            "zyvo: sparse tensor 5000 x 5000 stores 1 cells: its dense form of 25000000 cells "
            "exceeds the allowance of 1128608");
}

}  // namespace
}  // namespace accepted_models_test
