// Tree and tree-ensemble model files, loaded and predicted through the public model API: the
// fixtures of tests/fixtures/trees, the load errors of malformed bodies, and large or deep models
// built in C++.
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "support/fixture_models.h"
#include "support/random_forest.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace tree_models_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::load_fixture_model;
using ::zyvo::rt::testing::StatusIs;

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

// Used only as an input, where it stands for a missing value. NaN is unequal even to itself, so an
// expected list holding it could not be checked with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One thread keeps predictions off a pool, so trees are added in one fixed order and tests can ask
// for bit-equal sums. The pooled test builds its own options instead.
LoadOptions serial_options() {
  LoadOptions options;
  options.n_threads = 1;
  return options;
}

// Callers check the pointer with ASSERT_NE before they use it, because a fixture that fails to
// load must end the test and not be dereferenced.
std::unique_ptr<Model> load_fixture(const std::string& name,
                                    const LoadOptions& options = serial_options()) {
  return load_fixture_model("trees/" + name, options);
}

// Values are row-major: with cols = 3, row 1 starts at values[3]. A wrong count records a test
// failure and returns before the copy, so memcpy never reads past the vector or writes past the
// tensor.
Tensor floats(int rows, int cols, const std::vector<float>& values) {
  // The cast comes before the multiplication, so the product is formed in size_t and compared with
  // size() without a signed operand.
  EXPECT_EQ(values.size(), static_cast<size_t>(rows) * cols);
  if (values.size() != static_cast<size_t>(rows) * cols)
    return Tensor::dense(DataType::FLOAT32, rows, cols);
  Tensor t = Tensor::dense(DataType::FLOAT32, rows, cols);
  // An empty vector may hand out a null data(), which memcpy must not receive even for zero bytes.
  if (!values.empty()) std::memcpy(t.mutable_data(), values.data(), values.size() * sizeof(float));
  return t;
}

TensorMap predict(const Model& model, TensorMap inputs,
                  const std::vector<std::string>& names = {}) {
  auto result = model.predict(inputs, names);
  EXPECT_TRUE(result.ok()) << result.message();
  return result.ok() ? std::move(result).value() : TensorMap{};
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tolerance,
                 const std::string& what) {
  // ASSERT leaves only this helper, not the calling test, but it stops the loop from indexing past
  // the shorter list. A tolerance of 0 turns the comparison into plain equality.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " @" << i;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Checks each fixture twice, as one batch against hand-computed values and then row by row against
// the batch, so both ways through the predictor must give the same result.
TEST(TreeModelsTest, RegressionFixturesPredict) {
  struct Case {
    const char* fixture;
    int cols;
    std::vector<float> x;
    DataType type;
    std::vector<double> y;
  };
  const std::vector<Case> cases = {
      // x < 0.5 -> 10, else 20; a missing value takes the second child.
      {"single_tree", 1, {0.2f, 0.7f, kNaN, 0.5f}, DataType::FLOAT32, {10, 20, 20, 20}},
      // (0.5 + t0 + t1 + t2) / 3 in double. Row 0: x0 = 0.1f exceeds the double threshold 0.1;
      // row 2: NaN follows tree 0's default (first) child and tree 2's inner second child.
      {"double_average",
       3,
       {0.1f, 3.9f, 1, 2, -0.5f, -1, kNaN, 1, 1, 0.05f, 7, 1},
       DataType::FLOAT64,
       {(0.5 + 1.25 + 4 + 0.2) / 3, (0.5 + 2.5 - 4 + 0.3) / 3, (0.5 + 1.25 + 4 + 0.2) / 3,
        (0.5 + 1.25 - 4 + 0.1) / 3}},
  };
  for (const Case& c : cases) {
    const auto model = load_fixture(c.fixture);
    ASSERT_NE(model, nullptr);
    // The row count follows from the data: 12 values at 3 columns make 4 rows. A leftover value
    // would be dropped here, but floats() then reports the wrong count.
    const int rows = static_cast<int>(c.x.size()) / c.cols;
    TensorMap out = predict(*model, {{"x", floats(rows, c.cols, c.x)}});
    const Tensor& y = out.at("y");
    EXPECT_EQ(y.dtype, c.type) << c.fixture;
    EXPECT_EQ(y.rows, rows);
    EXPECT_EQ(y.cols, 1);
    // 10 and 20 are exact in float32, so no slack is given there. The double averages end in a
    // division by 3, which rounds, and 1e-15 covers a few last-place steps for values below 2.
    const double tolerance = c.type == DataType::FLOAT64 ? 1e-15 : 0.0;
    expect_near(elements_of(y), c.y, tolerance, c.fixture);
    // One row at a time takes the single-row walks: the same values.
    for (int r = 0; r < rows; ++r) {
      // Cuts row r out of the row-major list: for cols = 3 and r = 1 that is values 3, 4 and 5.
      std::vector<float> row(c.x.begin() + r * c.cols, c.x.begin() + (r + 1) * c.cols);
      TensorMap one = predict(*model, {{"x", floats(1, c.cols, row)}});
      // Exact equality, even for the averaged doubles: the single-row path may not round
      // differently from the batch path.
      EXPECT_EQ(one.at("y").get(0, 0), y.get(r, 0)) << c.fixture << " row " << r;
    }
  }
}

// Expected probabilities are computed here in double from the raw scores. For binary_classifier
// the rows (-1, 0), (1, 3) and (1, 0) score -1.5, 1.5 and 0.5, which gives the labels 0, 1, 1.
TEST(TreeModelsTest, ClassifierFixturesPublishLabelsAndProbabilities) {
  struct Case {
    const char* fixture;
    const char* probability_name;
    int cols;
    std::vector<float> x;
    std::vector<double> labels;
    std::vector<double> probabilities;
  };
  // binary_classifier: s = (x0 < 0 ? -1 : 1) + (x1 >= 2 ? 0.5 : -0.5), p = sigmoid(s).
  const double p1 = sigmoid(-1.5), p2 = sigmoid(1.5), p3 = sigmoid(0.5);
  // multiclass: per-class sums, then softmax.
  auto softmax = [](std::vector<double> v) {
    // Subtracting the maximum makes the largest exponent 0, so exp never exceeds 1 and cannot
    // overflow. Scores 2.6, 0.45, -0.2 become 1, 0.116, 0.061 and, divided by their sum, about
    // 0.849, 0.099, 0.052. Exactly three classes are assumed.
    double m = std::max({v[0], v[1], v[2]}), s = 0;
    // Each score is replaced by its exponential while the total builds up. The division needs the
    // complete total, hence the second loop.
    for (double& x : v) s += (x = std::exp(x - m));
    for (double& x : v) x /= s;
    return v;
  };
  std::vector<double> multi;
  for (const auto& scores :
       {std::vector<double>{2.6, 0.45, -0.2}, std::vector<double>{0.6, 1.45, -0.2},
        std::vector<double>{0.6, 1.45, 2.8}}) {
    // Appends row after row, three classes each, giving nine values in the row-major order that
    // elements_of returns for the 3 x 3 output.
    for (double p : softmax(scores)) multi.push_back(p);
  }
  // sigmoid_binary: s = sigmoid(0.25 + (x < 0 ? -2 : 1.75)), probabilities [1 - s, s].
  const double b1 = sigmoid(-1.75), b2 = sigmoid(2.0);
  const std::vector<Case> cases = {
      {"binary_classifier",
       "probability",
       2,
       {-1, 0, 1, 3, 1, 0},
       {0, 1, 1},
       {1 - p1, p1, 1 - p2, p2, 1 - p3, p3}},
      {"multiclass", "probabilities", 1, {-1, 1, 7}, {0, 1, 2}, multi},
      {"sigmoid_binary", "probability", 1, {-1, 1}, {0, 1}, {1 - b1, b1, 1 - b2, b2}},
  };
  for (const Case& c : cases) {
    const auto model = load_fixture(c.fixture);
    ASSERT_NE(model, nullptr);
    const int rows = static_cast<int>(c.x.size()) / c.cols;
    TensorMap out = predict(*model, {{"x", floats(rows, c.cols, c.x)}});
    EXPECT_EQ(out.at("label").dtype, DataType::INT64) << c.fixture;
    // Labels arrive as INT64 but are compared as doubles, which is exact for class numbers this
    // small.
    EXPECT_EQ(elements_of(out.at("label")), c.labels) << c.fixture;
    const Tensor& p = out.at(c.probability_name);
    EXPECT_EQ(p.dtype, DataType::FLOAT32) << c.fixture;
    EXPECT_EQ(p.rows, rows);
    // The output is float32 while the expected values are double. Neighbouring floats just below 1
    // are about 6e-8 apart, so 2e-7 leaves room for a few rounding steps.
    expect_near(elements_of(p), c.probabilities, 2e-7, c.fixture);
  }
}

// One prediction fills all the outputs, so the modes differ only in how they combine the leaves a
// and b of the same two trees, with weights 2 and 0.5 and base score 0.5.
TEST(TreeModelsTest, AggregationsCombineTheSameTwoStumps) {
  const auto model = load_fixture("aggregations");
  ASSERT_NE(model, nullptr);
  TensorMap out = predict(*model, {{"x", floats(2, 1, {-1, 1})}});
  struct Case {
    const char* output;
    std::vector<double> expected;  // rows x = -1 (leaves -3, -5) and x = 1 (leaves 3, 10)
  };
  // For x = 1, a = 3 and b = 10: the sum is 0.5 + 3 + 10 = 13.5, the weighted sum 6 + 5 = 11 and
  // the minimum min(6, 5) = 5. Only sum and average include the base score; soft_vote gives 13 / 2
  // = 6.5 without it. The tolerance is needed because results such as 4.4 have no exact binary
  // form.
  const std::vector<Case> cases = {
      {"sum", {-7.5, 13.5}},              // 0.5 + a + b
      {"average", {-3.75, 6.75}},         // (0.5 + a + b) / 2
      {"weighted_sum", {-8.5, 11}},       // 2a + 0.5b
      {"weighted_average", {-3.4, 4.4}},  // (2a + 0.5b) / 2.5
      {"min", {-6, 5}},                   // min(2a, 0.5b); the base score is not used
      {"max", {-2.5, 6}},
      {"soft_vote", {-4, 6.5}},       // (a + b) * 1 output / 2 trees
      {"majority_vote", {-8.5, 11}},  // a weighted sum
  };
  for (const Case& c : cases)
    expect_near(elements_of(out.at(c.output)), c.expected, 1e-5, c.output);
}

TEST(TreeModelsTest, LeafVectorsAndComplexPredicates) {
  const auto targets = load_fixture("multi_target");
  ASSERT_NE(targets, nullptr);
  // x != 1 takes leaf 1 (1, 2, 3); x == 1 takes leaf 2 (4, 5, 6); NaN its default, the second.
  TensorMap out = predict(*targets, {{"x", floats(3, 1, {0, 1, kNaN})}});
  // Each output is one position of the same leaf vector: the row with x = 0 reaches (1, 2, 3), so
  // it contributes the first entry of y0, y1 and y2.
  EXPECT_EQ(elements_of(out.at("y0")), (std::vector<double>{1, 4, 4}));
  EXPECT_EQ(elements_of(out.at("y1")), (std::vector<double>{2, 5, 5}));
  EXPECT_EQ(elements_of(out.at("y2")), (std::vector<double>{3, 6, 6}));

  const auto complex = load_fixture("complex_predicate");
  ASSERT_NE(complex, nullptr);
  const std::vector<float> x = {-1, -1, 1, 1, -1};
  const std::vector<float> age = {30, 10, 10, 30, kNaN};
  // Age 30 gives 1 whatever x is. With age 10 the sign of x decides, 2 for -1 and 3 for 1. The
  // last row has no age and ends like age 10, so a missing value does not satisfy the age test.
  const std::vector<double> expected = {1, 2, 3, 1, 2};
  TensorMap batch = predict(*complex, {{"x", floats(5, 1, x)}, {"age", floats(5, 1, age)}});
  EXPECT_EQ(elements_of(batch.at("y")), expected);
  for (int r = 0; r < 5; ++r) {
    // Both inputs must be cut to the same row, since the tree reads x and age together.
    TensorMap one =
        predict(*complex, {{"x", floats(1, 1, {x[r]})}, {"age", floats(1, 1, {age[r]})}});
    EXPECT_EQ(one.at("y").get(0, 0), expected[r]) << "row " << r;
  }
}

// ---- Load errors ----------------------------------------------------------------------------

std::string model_text(const std::string& body) {
  // The body is spliced into the node as it stands, so it must be balanced text that sets the
  // node's operator. The input has two columns, which every prediction through this text has to
  // supply; -1 leaves the row count open.
  return R"(inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 2] } }
outputs { name: "y" type { dtype: FLOAT32 shape: [-1, 1] } }
nodes { name: "trees" inputs { name { value: "x" } } outputs { name: "y" } )" +
         body + "}\n";
}

// Returns the load status unchecked, so the same helper serves models that must load and models
// that must be refused.
zyvo::rt::StatusOr<std::unique_ptr<Model>> load_text(
    const std::string& text, const LoadOptions& options = serial_options()) {
  zyvo::ZYVOModel message;
  // Without this check a typo in the text would yield a partly filled message, and the test would
  // then report a puzzling load error.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  const std::string bytes = message.SerializeAsString();
  return Model::load(bytes.data(), bytes.size(), options);
}

// A stump over feature 0 with the given extra fields.
std::string stump(const std::string& extra = "") {
  // Node 0 is the branch and nodes 1 and 2 are leaves worth 1 and 2. No threshold is listed, and x
  // = -1 reaches leaf 1 while x = 1 reaches leaf 2. The extra text lands inside the tree, and the
  // trailing space lets several stumps be joined.
  return "trees { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
         "children_count: [2] leaf_value { tensor { float32_data { values: [0, 1, 2] } } } " +
         extra + "} ";
}

// Every body is valid protobuf text, so the refusal has to come from the loader. The full message
// is compared, which pins the tree number, the node number and the limits it reports.
TEST(TreeModelsTest, MalformedBodiesFailToLoadWithTheirMessage) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Limits come from the lists. The output count is the largest group plus one: tree_group [0, 2]
  // gives 3, and 2147483647 gives 2147483648, beyond a 32-bit dimension. SIGMOID_BINARY has 2
  // outputs. A range must end inside its list: offset 1 plus 2 categories is 3, past 2 entries;
  // index 2 plus width 2 is 4, past 3 values. A per-node list that ends early reads as -1, as
  // leaf_vector_index does for node 2. A lone tree is reported as tree 0.
  const std::vector<Case> cases = {
      {"base scores for three outputs",
       "tree_ensemble { tree_group: [0, 2] " + stump() + stump() + stump() +
           "base_scores { tensor { float32_data { values: [1, 2] } } } }",
       "zyvo: TreeEnsemble base_scores has 2 values; expected 1 or 3 (one per output)"},
      {"base scores for sigmoid binary",
       "tree_ensemble { post_transform: SIGMOID_BINARY " + stump() +
           "base_scores { tensor { float32_data { values: [1, 2, 3] } } } }",
       "zyvo: TreeEnsemble base_scores has 3 values; expected 1 or 2 (one per output)"},
      {"base scores for one output",
       "tree_ensemble { " + stump() +
           "base_scores { tensor { float32_data { values: [1, 2] } } } }",
       "zyvo: TreeEnsemble base_scores has 2 values; expected 1 or 1 (one per output)"},
      {"cycle",
       "tree { num_nodes: 3 split_feature: [0, 0] children_index: [1, 2, 0, 2] children_offset: "
       "[0, 2] "
       "children_count: [2, 2] }",
       "zyvo: tree 0 node 1: child 0 closes a cycle"},
      {"default child cycle",
       "tree { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] default_child: [0] }",
       "zyvo: tree 0 node 0: child 0 closes a cycle"},
      {"child out of range",
       "tree { num_nodes: 3 split_feature: [0] children_index: [1, 7] children_offset: [0] "
       "children_count: [2] }",
       "zyvo: tree 0 node 0: second child 7 is not a node of the tree (num_nodes 3)"},
      {"one child only",
       "tree { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [1] }",
       "zyvo: tree 0 node 0: second child -1 is not a node of the tree (num_nodes 3)"},
      {"default child out of range",
       "tree_ensemble { " + stump() + stump("default_child: [9]") + "}",
       "zyvo: tree 1 node 0: default child 9 is not a node of the tree (num_nodes 3)"},
      {"category list outside the set",
       "tree { num_nodes: 3 split_feature: [0] split_op: [NOT_IN_SET] category_set_offset: [1] "
       "category_set_count: [2] category_set: [1, 2] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] }",
       "zyvo: tree 0 node 0: category list of 2 entries at offset 1 lies outside category_set (2 "
       "entries)"},
      {"leaf vector outside",
       "tree { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] leaf_width: 2 leaf_vector { tensor { float32_data { values: [1, 2, 3] "
       "} } } "
       "leaf_vector_index: [-1, 0, 2] }",
       "zyvo: tree 0 node 2: leaf vector of 2 values at index 2 lies outside leaf_vector (3 "
       "values)"},
      {"leaf vector missing",
       "tree { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] leaf_width: 2 leaf_vector { tensor { float32_data { values: [1, 2] } } "
       "} "
       "leaf_vector_index: [-1, 0] }",
       "zyvo: tree 0 node 2: leaf vector of 2 values at index -1 lies outside leaf_vector (2 "
       "values)"},
      {"no nodes", "tree { num_nodes: 0 }",
       "zyvo: tree 0 has num_nodes 0; a tree needs at least one node"},
      {"negative node count", "tree_ensemble { " + stump() + "trees { num_nodes: -5 } }",
       "zyvo: tree 1 has num_nodes -5; a tree needs at least one node"},
      {"node count far beyond the lists",
       "tree { num_nodes: 100000 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] }",
       "zyvo: tree 0 has num_nodes 100000 but its longest per-node list has only 1 entries"},
      {"negative group", "tree_ensemble { tree_group: [-1] " + stump() + "}",
       "zyvo: TreeEnsemble tree_group entry 0 is -1; an output column is never negative"},
      {"more outputs than a row can have",
       "tree_ensemble { tree_group: [0, 2147483647] " + stump() + stump() + "}",
       "zyvo: TreeEnsemble outputs: shape 1x2147483648 has a dimension out of range"},
      {"group beyond sigmoid binary's two outputs",
       "tree_ensemble { post_transform: SIGMOID_BINARY tree_group: [0, 2] " + stump() + stump() +
           stump() + "}",
       "zyvo: TreeEnsemble tree_group entry 1 is 2; the model has 2 outputs"},
      {"too few weights",
       "tree_ensemble { tree_weights { tensor { float32_data { values: [1] } } } " + stump() +
           stump() + "}",
       "zyvo: TreeEnsemble tree_weights has 1 values; expected 2 (one per tree)"},
      {"leaf wider than the outputs",
       "tree_ensemble { " + stump() +
           "trees { num_nodes: 1 leaf_width: 3 leaf_vector { tensor { float32_data { values: [1, "
           "2, 3] } } } "
           "leaf_vector_index: [0] } }",
       "zyvo: tree 1 has leaf_width 3 but the model has 1 outputs"},
  };
  for (const Case& c : cases) {
    const auto loaded = load_text(model_text(c.body));
    // ASSERT stops at the first wrong case; the case name tells which body it was.
    ASSERT_THAT(loaded, StatusIs(zyvo::rt::ErrorCode::RUNTIME_ERROR, c.message)) << c.name;
  }
}

// The counterpart of the malformed bodies: unusual but legal shapes that the same checks must let
// through, and that must still predict correctly.
TEST(TreeModelsTest, LegalShortListsAndGroupsLoad) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<float> x;
    std::vector<double> y;
  };
  // The short-lists tree sits exactly on its limit: leaf_value is the longest per-node list with 3
  // entries, and 3 + 1,024 = 1,027. In the group case no tree feeds column 0, so both rows return
  // its base score, 7.
  const std::vector<Case> cases = {
      // 1,024 nodes beyond the longest list are still allowed; they are unreachable leaves.
      {"short lists",
       "tree { num_nodes: 1027 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] leaf_value { tensor { float32_data { values: [0, 1, 2] } } } }",
       {-1, 0, 1, 0},
       {1, 2}},
      // One tree in group 5: six outputs, one base score each; column 0 is the output read.
      {"group above the tree count",
       "tree_ensemble { tree_group: [5] " + stump() +
           "base_scores { tensor { float32_data { values: [7, 1, 1, 1, 1, 1] } } } }",
       {-1, 0, 1, 0},
       {7, 7}},
      // A predicate keyed to no node has no effect.
      {"predicate on no node",
       "tree { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
       "children_count: [2] leaf_value { tensor { float32_data { values: [0, 1, 2] } } } "
       "complex_predicates { node_index: 40 } }",
       {-1, 0, 1, 0},
       {1, 2}},
  };
  for (const Case& c : cases) {
    const auto loaded = load_text(model_text(c.body));
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
    const auto& model = loaded.value();
    TensorMap out = predict(*model, {{"x", floats(2, 2, c.x)}});
    const Tensor& y = out.at("y");
    EXPECT_EQ(elements_of(y).front(), c.y[0]) << c.name;
    // Row 1 is read by position, not as the second element: with six output columns the second
    // element would be column 1 of row 0.
    EXPECT_EQ(y.get(1, 0), c.y[1]) << c.name;
  }
}

// These models pass the load, since the fault only shows once inputs are looked up. They need
// predict itself to return an error.
TEST(TreeModelsTest, PredictionFailures) {
  struct Case {
    const char* name;
    std::string text;
    int cols;
    std::string message;
  };
  // The width a model needs is its highest split feature plus one, so feature 5 asks for 6 columns
  // while x has 2. The other two cases fail when a value is looked up by name in the graph.
  const std::vector<Case> cases = {
      {"input narrower than the split features",
       model_text(
           "tree { num_nodes: 3 split_feature: [5] children_index: [1, 2] children_offset: [0] "
           "children_count: [2] }"),
       2, "zyvo: tree ensemble input has 2 features, model expects 6"},
      {"input given as a range",
       R"(inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 2] } }
          outputs { name: "y" type { dtype: FLOAT32 shape: [-1, 1] } }
          nodes { name: "t" inputs { range { } } outputs { name: "y" } tree { num_nodes: 1 } })",
       2, "zyvo: graph value '' not found"},
      {"complex predicate on a missing value",
       model_text(
           "tree { num_nodes: 3 split_feature: [0] children_index: [1, 2] children_offset: [0] "
           "children_count: [2] complex_predicates { node_index: 0 predicate { simple { "
           "column { value: \"nowhere\" } op: LESS_THAN } } } }"),
       2, "zyvo: graph value 'nowhere' not found"},
  };
  for (const Case& c : cases) {
    const auto loaded = load_text(c.text);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
    // One row and several rows can take different paths through the predictor; both must report
    // the same message.
    for (int rows : {1, 3}) {
      TensorMap inputs;
      inputs["x"] = floats(rows, c.cols, std::vector<float>(rows * c.cols, 0.5f));
      // Called on the model directly, because the predict helper would record the expected error
      // as a test failure.
      const auto result = loaded.value()->predict(inputs, {});
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.message(), c.message) << c.name << " rows " << rows;
    }
  }
}

// ---- Large and deep models built in C++ -----------------------------------------------------

void add_float_values(zyvo::TensorValue* value, const std::vector<float>& values) {
  // Values are appended, so a second call on the same message extends the list and does not
  // replace it.
  auto* list = value->mutable_tensor()->mutable_float32_data();
  for (float v : values) list->add_values(v);
}

// A random tree of the given depth over `features` columns; ragged, LESS_THAN splits.
void add_random_tree(zyvo::TreeEnsemble* ensemble, std::mt19937& rng, int depth, int features) {
  // Nodes are made breadth first. A node's number is its position in queue_depth, so children
  // always have higher numbers than their parent and no cycle can arise.
  zyvo::Tree* tree = ensemble->add_trees();
  std::uniform_real_distribution<float> unit(-1, 1);
  std::vector<int> queue_depth = {0};
  std::vector<float> thresholds, leaves;
  // The size is read anew on each pass because branches append to the queue. The loop ends once
  // the remaining nodes are all leaves, at the latest at the given depth.
  for (size_t i = 0; i < queue_depth.size(); ++i) {
    // Levels 0 and 1 always branch if depth allows. From level 2 on, a node stops early when the
    // draw from -1 to 1 exceeds 0.6, about one time in five, which makes the tree ragged. Depth 6
    // allows at most 127 nodes.
    const bool leaf = queue_depth[i] >= depth || (queue_depth[i] > 1 && unit(rng) > 0.6f);
    // Thresholds are multiples of 1/8 and leaves multiples of 1/64, all exact in float: a draw of
    // 0.33 becomes round(2.64) / 8 = 0.375. Both are added for branches and leaves alike, which
    // keeps the lists aligned with the node numbers.
    thresholds.push_back(std::round(unit(rng) * 8) / 8);
    leaves.push_back(std::round(unit(rng) * 64) / 64);
    if (leaf) {
      tree->add_node_kind(zyvo::Tree::LEAF);
      // A leaf still adds an entry to each of these lists. Skipping one would shift the entries of
      // every later node.
      tree->add_split_feature(-1);
      tree->add_children_offset(-1);
      tree->add_children_count(0);
      continue;
    }
    tree->add_node_kind(zyvo::Tree::BRANCH);
    tree->add_split_feature(std::uniform_int_distribution<int>(0, features - 1)(rng));
    // Must be read before the two children are added, as the offset is where the first of them
    // will stand.
    tree->add_children_offset(tree->children_index_size());
    tree->add_children_count(2);
    // The children will be the next two queue entries, so their numbers are taken before the
    // pushes below. For the root the queue holds one entry, which gives children 1 and 2.
    tree->add_children_index(static_cast<int>(queue_depth.size()));
    tree->add_children_index(static_cast<int>(queue_depth.size()) + 1);
    queue_depth.push_back(queue_depth[i] + 1);
    queue_depth.push_back(queue_depth[i] + 1);
  }
  // Set last, because the node count is known only when the queue has stopped growing.
  tree->set_num_nodes(static_cast<int>(queue_depth.size()));
  add_float_values(tree->mutable_split_threshold(), thresholds);
  add_float_values(tree->mutable_leaf_value(), leaves);
}

// With n_trees = 0 the result is a forest that has only its base score, to which other tests add
// their own trees through node 0. The fixed seed repeats a run, but distributions may differ
// between standard libraries, so tests compare prediction paths with each other and not with
// stored numbers.
zyvo::ZYVOModel large_sum_model(int n_trees, int features) {
  zyvo::ZYVOModel model;
  zyvo::TreeEnsemble* ensemble = zyvo::rt::testing::add_forest_node(model, features);
  add_float_values(ensemble->mutable_base_scores(), {0.125f});
  std::mt19937 rng(2024);
  for (int t = 0; t < n_trees; ++t) add_random_tree(ensemble, rng, 6, features);
  return model;
}

// Sends the message through its serialized form, as a model file would be. A failed load is
// recorded and gives null, which callers check before use.
std::unique_ptr<Model> load_message(const zyvo::ZYVOModel& message, const LoadOptions& options) {
  const std::string bytes = message.SerializeAsString();
  auto loaded = Model::load(bytes.data(), bytes.size(), options);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// Compares the ways a row can be predicted on a forest of 260 trees. Paths that add in the same
// order must agree exactly; those that add in another grouping only need to be close.
TEST(TreeModelsTest, OneRowPathsAgreeWithBatches) {
  const int features = 5, rows = 24;
  const zyvo::ZYVOModel message = large_sum_model(260, features);
  LoadOptions pooled;
  pooled.n_threads = 4;
  // With a minimum of one row per worker, even a batch of four rows can be split over the four
  // threads.
  pooled.min_rows_per_worker = 1;
  const auto serial = load_message(message, serial_options());
  const auto parallel = load_message(message, pooled);
  ASSERT_NE(serial, nullptr);
  ASSERT_NE(parallel, nullptr);
  std::mt19937 rng(77);
  // The range is wider than the thresholds, which lie between -1 and 1, so some values fall
  // outside every split.
  std::uniform_real_distribution<float> unit(-1.2f, 1.2f);
  std::vector<float> x(rows * features);
  for (float& v : x) v = unit(rng);
  // Index 3 * 5 + 2 = 17 is feature 2 of row 3. That row is among the first four, so the split
  // batch below covers a missing value too.
  x[3 * features + 2] = kNaN;  // a row with a missing value takes the NaN-aware walks
  // A batch without a pool walks tree by tree over all rows: the reference order of additions.
  const std::vector<double> batch =
      elements_of(predict(*serial, {{"x", floats(rows, features, x)}}).at("y"));
  // Kept as the exact reference for the later pooled checks, which use the same chunks and so
  // cannot be held to the serial values bit for bit.
  std::vector<double> pooled_rows;
  for (int r = 0; r < rows; ++r) {
    const std::vector<float> row(x.begin() + r * features, x.begin() + (r + 1) * features);
    // One row without a pool: the flattened forest (or the one-row loop for the NaN row), the
    // same additions in the same order.
    EXPECT_EQ(predict(*serial, {{"x", floats(1, features, row)}}).at("y").get(0, 0), batch[r])
        << "row " << r;
    // One row over the pool: the trees in four chunks, so only close.
    pooled_rows.push_back(predict(*parallel, {{"x", floats(1, features, row)}}).at("y").get(0, 0));
    EXPECT_NEAR(pooled_rows.back(), batch[r], 2e-5) << "row " << r;
  }
  // The executor gives every worker one row; each worker's one-row sum runs on its own thread
  // instead of waiting on the pool it is part of, in the same chunks: the same values.
  const std::vector<float> first_four(x.begin(), x.begin() + 4 * features);
  const std::vector<double> split =
      elements_of(predict(*parallel, {{"x", floats(4, features, first_four)}}).at("y"));
  EXPECT_EQ(split, std::vector<double>(pooled_rows.begin(), pooled_rows.begin() + 4));
  // Concurrent one-row callers share the pool.
  std::vector<std::thread> callers;
  // Each thread writes only its own counter, so no lock is needed. The counters are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  for (int c = 0; c < 4; ++c) {
    // c is copied because the loop changes it while the threads run. Everything else is captured
    // by reference and outlives the threads, which are joined in this test.
    callers.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) {
        // 7 and 24 share no factor, so 50 steps visit all 24 rows. The offset c makes the callers
        // work on different rows at the same moment: 0, 1, 2 and 3 at the first step.
        const int r = (i * 7 + c) % rows;
        const std::vector<float> row(x.begin() + r * features, x.begin() + (r + 1) * features);
        TensorMap inputs;
        inputs["x"] = floats(1, features, row);
        auto result = parallel->predict(inputs, {});
        // The status is tested first, so a failed result is counted without reading its value.
        if (!result.ok() || result.value().at("y").get(0, 0) != pooled_rows[r]) ++mismatches[c];
      }
    });
  }
  // A std::thread destroyed while still joinable ends the program, and the joins also make the
  // counters' final values visible here.
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Guards against one stack frame per level: a load check or a walk that called itself for each
// node would go 50,000 calls deep here.
TEST(TreeModelsTest, DeepChainLoadsAndPredicts) {
  // Node 2i tests x0 < i: a leaf worth i to the left, the next test to the right; 50,000 levels.
  const int depth = 50000;
  zyvo::ZYVOModel message = large_sum_model(0, 1);
  zyvo::Tree* tree = message.mutable_nodes(0)->mutable_tree_ensemble()->add_trees();
  std::vector<float> thresholds, leaves;
  for (int i = 0; i < depth; ++i) {
    tree->add_split_feature(0);
    tree->add_split_feature(-1);
    // Each earlier level added two children, so level i starts at 2i. Level 3 is node 6, its
    // children stand at positions 6 and 7, and they are nodes 7 and 8.
    tree->add_children_offset(2 * i);
    tree->add_children_offset(-1);
    tree->add_children_count(2);
    tree->add_children_count(0);
    tree->add_children_index(2 * i + 1);
    tree->add_children_index(2 * i + 2);
    // Two entries per level, branch first and leaf second. The zeros fill the slot the node does
    // not use: a leaf has no threshold and a branch no value.
    thresholds.insert(thresholds.end(), {static_cast<float>(i), 0});
    leaves.insert(leaves.end(), {0, static_cast<float>(i)});
  }
  // The last right child, node 100,000, has an entry in leaf_value alone. The other lists end one
  // node earlier, which makes it a leaf.
  leaves.push_back(-1);
  tree->set_num_nodes(2 * depth + 1);
  add_float_values(tree->mutable_split_threshold(), thresholds);
  add_float_values(tree->mutable_leaf_value(), leaves);
  const auto model = load_message(message, serial_options());
  ASSERT_NE(model, nullptr);
  const std::vector<float> x = {-5, 0.5f, 4321.5f, 1e9f};
  // Each result is the leaf plus the base score 0.125. x = 0.5 fails x < 0 and passes x < 1,
  // giving 1.125; 4321.5 stops at 4322; 1e9 fails every test and reaches the final leaf, -1.
  const std::vector<double> expected = {0.125, 1.125, 4322.125, -0.875};
  EXPECT_EQ(elements_of(predict(*model, {{"x", floats(4, 1, x)}}).at("y")), expected);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(predict(*model, {{"x", floats(1, 1, {x[r]})}}).at("y").get(0, 0), expected[r]) << r;
  }
}

TEST(TreeModelsTest, PaddedNodesCountAgainstTheFileSize) {
  // Each tree may declare up to 1,024 nodes beyond its lists, but together they may not make the
  // load allocate far beyond what the file carries.
  zyvo::ZYVOModel message = large_sum_model(0, 1);
  zyvo::TreeEnsemble* ensemble = message.mutable_nodes(0)->mutable_tree_ensemble();
  // 400 trees of 1,024 nodes declare 409,600 nodes while carrying no list at all. Each tree stays
  // within its own allowance, so only a limit over the whole file can refuse the model.
  for (int t = 0; t < 400; ++t) ensemble->add_trees()->set_num_nodes(1024);
  const std::string bytes = message.SerializeAsString();
  const auto refused = Model::load(bytes.data(), bytes.size(), serial_options());
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 tests for a prefix. The tree number is left out because it depends on
  // where the running total passes the limit.
  EXPECT_EQ(refused.message().rfind("zyvo: tree ", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find("declares far more data than it carries"), std::string::npos)
      << refused.message();
  // A few such trees are fine.
  ensemble->mutable_trees()->DeleteSubrange(3, 397);
  // Three trees remain, 3,072 nodes in total. They have no leaf values and add nothing, so the
  // prediction is the base score.
  const auto model = load_message(message, serial_options());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(predict(*model, {{"x", floats(1, 1, {0})}}).at("y").get(0, 0), 0.125);
}

TEST(TreeModelsTest, CompactNodeListsCountAgainstTheFileSize) {
  // A packed node_kind entry is one byte of the file, while every node costs the loaded model
  // its per-node arrays: a million of them is refused, a few thousand load.
  struct Case {
    int nodes;
    bool loads;
  };
  // The same model shape on both sides of the limit, so the size alone decides the outcome.
  for (const Case& c : {Case{1000000, false}, Case{5000, true}}) {
    zyvo::ZYVOModel message = large_sum_model(0, 1);
    zyvo::Tree* tree = message.mutable_nodes(0)->mutable_tree_ensemble()->add_trees();
    tree->set_num_nodes(c.nodes);
    for (int i = 0; i < c.nodes; ++i) tree->add_node_kind(zyvo::Tree::LEAF);
    const std::string bytes = message.SerializeAsString();
    // Confirms the premise of the test: a node takes about one byte of the file, with fewer than
    // 200 bytes for everything else. If the encoding grew, the refusal would prove nothing about
    // compact lists.
    ASSERT_LT(bytes.size(), static_cast<size_t>(c.nodes) + 200) << c.nodes;
    const auto loaded = Model::load(bytes.data(), bytes.size(), serial_options());
    ASSERT_EQ(loaded.ok(), c.loads) << c.nodes << ": " << loaded.message();
    if (!c.loads) {
      // With a single tree the message must name tree 0, unlike the padded case, where any tree
      // may be the one refused.
      EXPECT_EQ(loaded.message().rfind("zyvo: tree 0: ", 0), 0u) << loaded.message();
      EXPECT_NE(loaded.message().find("declares far more data than it carries"), std::string::npos)
          << loaded.message();
      // A refused load holds no model, so the prediction below must be skipped.
      continue;
    }
    EXPECT_EQ(predict(*loaded.value(), {{"x", floats(1, 1, {0})}}).at("y").get(0, 0), 0.125);
  }
}

}  // namespace
}  // namespace tree_models_test
