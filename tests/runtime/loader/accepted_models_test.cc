// Models at the edges of the load bounds that their bodies define completely: large sparse
// constants (read dense once, when the model loads) and sparse verification inputs (dense only
// while their case runs) of real sizes, a verification case whose actual value is NaN, an elliptic
// envelope of 500 features without a precision matrix, tree groups above the tree count, local
// outlier factors of 65,000 samples (without features, and of one feature in single and double
// precision), and degree-2 polynomial features over 2,000 columns. Each loads and predicts what its
// body defines; the bounds measure what a load really allocates and computes. Their hostile
// counterparts, files of a few hundred bytes that ask for far more, are refused when they load.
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
#include "support/sparse_models.h"

namespace accepted_models_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::kLinearCaseFeatures;
using zyvo::rt::testing::linear_with_sparse_case;
using zyvo::rt::testing::sparse_pca_model;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LoadOptions serial_options() {
  LoadOptions options;
  options.n_threads = 1;
  return options;
}

// Four workers: the local outlier factor's tables are computed on them, as the model's own.
LoadOptions pooled_options() {
  LoadOptions options;
  options.n_threads = 4;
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

// 65,000 reference samples of one feature on a lattice of step 0.5, in single or double
// precision, with 20 neighbours.
std::string lof_lattice(bool doubles) {
  return body_model([doubles](zyvo::Node& node) {
    node.add_inputs()->mutable_name()->set_value("x");
    auto* lof = node.mutable_anomaly_detection()->mutable_local_outlier_factor();
    lof->set_n_neighbors(kLofNeighbours);
    lof->set_metric("minkowski");
    auto* tensor = lof->mutable_reference_samples()->mutable_tensor();
    tensor->mutable_type()->set_dtype(doubles ? zyvo::FLOAT64 : zyvo::FLOAT32);
    tensor->mutable_type()->add_shape(kLofSamples);
    tensor->mutable_type()->add_shape(1);
    for (int i = 0; i < kLofSamples; ++i) {
      if (doubles) {
        tensor->mutable_float64_data()->add_values(0.5 * i);
      } else {
        tensor->mutable_float32_data()->add_values(0.5f * static_cast<float>(i));
      }
    }
  });
}

// A row between two lattice points far from the ends: its 20 neighbours lie within 4.75, every
// one of theirs within 5 = their k-distance, so every reach distance is 5 and every density
// 1 / (5 + 1e-10); the score is the Part's sum of those densities over k x the row's own.
double lof_lattice_score() {
  const int k = kLofNeighbours;
  double reach = 0.0;
  for (int j = 0; j < k; ++j) reach += 5.0;
  const double density = 1.0 / (reach / k + 1e-10);
  double neighbours = 0.0;
  for (int j = 0; j < k; ++j) neighbours += density;
  return -neighbours / (k * density);
}

constexpr int kPolynomialColumns = 2000;
constexpr int kPolynomialTerms =
    1 + kPolynomialColumns + kPolynomialColumns * (kPolynomialColumns + 1) / 2;

float polynomial_input(int j) { return static_cast<float>(j % 5) * 0.5f; }

// The default polynomial features (degree 2 with the bias) over 2,000 columns.
std::string polynomial_2000() {
  zyvo::ZYVOModel model;
  declare(model, "x", "y", kPolynomialTerms);
  auto* node = model.add_nodes();
  node->set_name("poly");
  node->set_domain("zyvo.feature");
  node->set_op("PolynomialFeatures");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  return model.SerializeAsString();
}

Tensor polynomial_row() {
  Tensor t = Tensor::dense(DataType::FLOAT32, 1, kPolynomialColumns);
  auto* data = static_cast<float*>(t.mutable_data());
  for (int j = 0; j < kPolynomialColumns; ++j) data[j] = polynomial_input(j);
  return t;
}

// A 46,340 x 46,340 sparse constant storing one cell, read dense by SparseToDense.
std::string sparse_46340() {
  zyvo::ZYVOModel model;
  declare(model, "x", "dense", 46340);
  add_sparse_entry(model, 46340, 46340);
  add_node(model, "SparseToDense", "s", "dense");
  return model.SerializeAsString();
}

// The same constant answered as it stands: no node reads it, so it stays sparse, but the answer
// would write every cell, so its dense form is charged all the same.
std::string sparse_46340_output() {
  zyvo::ZYVOModel model;
  declare(model, "x", "s", 46340);
  add_sparse_entry(model, 46340, 46340);
  return model.SerializeAsString();
}

// A local outlier factor whose 250,000 x 1 reference set stores one value.
std::string lof_padding() {
  return body_model([](zyvo::Node& node) {
    node.add_inputs()->mutable_name()->set_value("x");
    auto* lof = node.mutable_anomaly_detection()->mutable_local_outlier_factor();
    auto* tensor = lof->mutable_reference_samples()->mutable_tensor();
    tensor->mutable_type()->add_shape(250000);
    tensor->mutable_type()->add_shape(1);
    tensor->mutable_float32_data()->add_values(1.0f);
  });
}

// A hashing vectorizer of the given num_features over a text input.
std::string hashing_model(int64_t num_features) {
  zyvo::ZYVOModel model;
  auto* in = model.add_inputs();
  in->set_name("x");
  in->mutable_type()->set_dtype(zyvo::STRING);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(1);
  model.add_outputs()->set_name("y");
  auto* node = model.add_nodes();
  node->set_name("hash");
  node->set_domain("zyvo.text");
  node->set_op("HashingVectorizer");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  auto* attribute = node->add_attributes();
  attribute->set_name("num_features");
  attribute->set_i(num_features);
  return model.SerializeAsString();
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

  Tensor lattice_rows = column({8125.25f, 24375.75f});
  cases.push_back({"N = 65,000 x 1 local outlier factor in single precision",
                   "",
                   [] { return lof_lattice(false); },
                   {{"x", Tensor(lattice_rows)}},
                   {{"score", 0, 0, lof_lattice_score()}, {"score", 1, 0, lof_lattice_score()}}});
  cases.push_back({"N = 65,000 x 1 local outlier factor in double precision",
                   "",
                   [] { return lof_lattice(true); },
                   {{"x", std::move(lattice_rows)}},
                   {{"score", 0, 0, lof_lattice_score()}, {"score", 1, 0, lof_lattice_score()}}});
  // Terms: 1, then x1999, x1999^2, x1998, ... in ascending order of the exponents, the last two
  // x0 x1999 and x0^2.
  const auto x = [](int j) { return static_cast<double>(polynomial_input(j)); };
  cases.push_back({"degree 2 over 2,000 columns",
                   "",
                   polynomial_2000,
                   {{"x", polynomial_row()}},
                   {{"y", 0, 0, 1.0},
                    {"y", 0, 1, x(1999)},
                    {"y", 0, 2, x(1999) * x(1999)},
                    {"y", 0, kPolynomialTerms - 2, x(0) * x(1999)},
                    {"y", 0, kPolynomialTerms - 1, x(0) * x(0)}}});

  for (const Case& c : cases) {
    std::unique_ptr<Model> model;
    if (c.fixture.empty()) {
      const std::string bytes = c.bytes();
      auto loaded = Model::load(bytes.data(), bytes.size(), pooled_options());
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

TEST(AcceptedModelsTest, SparseTensorsPredictWhatTheirDenseFormsPredict) {
  struct Pair {
    const char* name;
    std::function<std::string(bool)> bytes;  // the model with its tensor sparse or dense
    int width;
    bool verify = true;
  };
  const auto linear = [](int case_rows) {
    return [case_rows](bool sparse) { return linear_with_sparse_case(case_rows, sparse); };
  };
  // The sizes of real models: SparsePCA 250 x 200,000 is a file of 4.3 MB with a dense form of
  // 200 MB, within its budget of 337.6 MB; the 700-row verification input is a file of 438 KB
  // whose dense form of 140 MB is made only while its case runs.
  const std::vector<Pair> cases = {
      {"SparsePCA 100 x 20,000 at 1 %",
       [](bool sparse) { return sparse_pca_model(100, 20000, 200, sparse); }, 20000},
      {"SparsePCA 20 x 200,000 at 4 %",
       [](bool sparse) { return sparse_pca_model(20, 200000, 8000, sparse); }, 200000},
      {"SparsePCA 250 x 200,000 at 1 %",
       [](bool sparse) { return sparse_pca_model(250, 200000, 2000, sparse); }, 200000},
      {"linear model over 50,000 features, its 100-row verification input sparse", linear(100),
       kLinearCaseFeatures},
      {"linear model over 50,000 features, its 700-row verification input sparse", linear(700),
       kLinearCaseFeatures},
      {"the same, verification off", linear(700), kLinearCaseFeatures, false},
  };
  for (const Pair& c : cases) {
    Tensor row = Tensor::dense(DataType::FLOAT32, 2, c.width);
    auto* data = static_cast<float*>(row.mutable_data());
    for (int j = 0; j < 2 * c.width; ++j) data[j] = static_cast<float>(j % 11 - 5) * 0.5f;
    std::vector<TensorMap> outputs;
    for (const bool sparse : {true, false}) {
      const std::string bytes = c.bytes(sparse);
      LoadOptions options = serial_options();
      options.run_verification = c.verify;
      auto loaded = Model::load(bytes.data(), bytes.size(), options);
      ASSERT_TRUE(loaded.ok()) << c.name << (sparse ? " (sparse): " : " (dense): ")
                               << loaded.message();
      // Every request reads the same dense form.
      for (int request = 0; request < 2; ++request) {
        auto predicted = loaded.value()->predict({{"x", Tensor(row)}}, {});
        ASSERT_TRUE(predicted.ok()) << c.name << ": " << predicted.message();
        if (request == 0) outputs.push_back(std::move(predicted).value());
      }
    }
    const Tensor& from_sparse = outputs[0].at("y");
    const Tensor& from_dense = outputs[1].at("y");
    ASSERT_EQ(from_sparse.rows, from_dense.rows) << c.name;
    ASSERT_EQ(from_sparse.cols, from_dense.cols) << c.name;
    for (int r = 0; r < from_dense.rows; ++r) {
      for (int k = 0; k < from_dense.cols; ++k) {
        EXPECT_EQ(from_sparse.get(r, k), from_dense.get(r, k))
            << c.name << " (" << r << ", " << k << ")";
      }
    }
  }
}

TEST(AcceptedModelsTest, HostileCounterpartsAreRefusedWhenTheyLoad) {
  struct Refused {
    const char* name;
    std::function<std::string()> bytes;
    std::string message;
  };
  const std::vector<Refused> cases = {
      {"1-cell 46,340 x 46,340 sparse constant read dense", sparse_46340,
       "zyvo: tensor entry 's': its dense form of 46340x46340 cells takes 8589582400 bytes, more "
       "than the model's budget for dense forms of sparse tensors (270228144 bytes: 16 x the "
       "file's size + 1 MiB, and 256 MiB more)"},
      {"1-cell 46,340 x 46,340 sparse constant answered as an output", sparse_46340_output,
       "zyvo: tensor entry 's': its dense form of 46340x46340 cells takes 8589582400 bytes, more "
       "than the model's budget for dense forms of sparse tensors (270227136 bytes: 16 x the "
       "file's size + 1 MiB, and 256 MiB more)"},
      // The tables need 16 bytes a sample that nothing in the file backs.
      {"local outlier factor over 250,000 padded samples", lof_padding,
       "zyvo: node 'detector': local outlier factor tables: the model file declares far more data "
       "than it carries (padding beyond 1050304 bytes)"},
      // attr_i reads 2^31 as the 32-bit integer it wraps to.
      {"num_features 2^31", [] { return hashing_model(int64_t{1} << 31); },
       "zyvo: node 'hash': zyvo.text/HashingVectorizer: num_features reads as -2147483648, and "
       "must be at least 1"},
      {"num_features 2^28", [] { return hashing_model(int64_t{1} << 28); },
       "zyvo: node 'hash': zyvo.text/HashingVectorizer: num_features of 268435456 makes output "
       "rows of 1073741824 bytes, more than the model's budget for dense forms (269485616 bytes: "
       "16 x the file's size + 1 MiB, and 256 MiB more)"},
  };
  for (const Refused& c : cases) {
    const std::string bytes = c.bytes();
    auto loaded = Model::load(bytes.data(), bytes.size(), serial_options());
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace accepted_models_test
