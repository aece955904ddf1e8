/*
 * Runs tree ensemble nodes against a small value store and checks the tensors they leave there, or
 * the error they return. A model built in float or double goes through make_node into a node that
 * reads "x"; execute then gets the store and the row count, and results are read back by output
 * name. One output name yields the scores and two yield labels with probabilities, while three
 * names on a three-column model yield one column each. Further tests cover the block length a node
 * asks for, the columns it needs and the shape it reports.
 */
#include "runtime/models/tree/tree_ensemble_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/tree/tree_builders.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace tree_ensemble_node_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::StatusIs;

using testing::make_model;
using testing::ModelOptions;
using testing::TreeBuilder;

template <typename T>
class TreeEnsembleNodeTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeEnsembleNodeTest, Precisions);

// x0 < 0.5: a; x0 < 1.5: b; else c.
template <typename T>
FlatTree<T> three_way(double a, double b, double c) {
  // Both branches read feature 0, so the inputs 0, 1 and 2 used below select a, b and c in turn.
  return TreeBuilder()
      .branch(0, 0.5, 1, 2)
      .leaf(a)
      .branch(0, 1.5, 3, 4)
      .leaf(b)
      .leaf(c)
      .template build<T>();
}

template <typename T>
std::unique_ptr<TreeEnsembleNode> make_node(const TreeEnsembleModel<T>& model,
                                            std::vector<std::string> outputs) {
  std::unique_ptr<TreeEnsembleNode::Impl> impl;
  // The branch not taken is discarded at compile time, so each factory is compiled only with a
  // model of its own precision.
  if constexpr (sizeof(T) == 8) {
    impl = make_tree_ensemble_impl_f64(model);
  } else {
    impl = make_tree_ensemble_impl(model);
  }
  auto node = std::make_unique<TreeEnsembleNode>(std::move(impl));
  node->inputs = {"x"};
  node->outputs = std::move(outputs);
  node->name = "trees";
  return node;
}

ValueStore store_with_x(const std::vector<float>& x) {
  ValueStore store;
  // One column, with a row for each value, whatever precision the model has.
  Tensor t = Tensor::dense(DataType::FLOAT32, static_cast<int>(x.size()), 1);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!x.empty()) std::memcpy(t.mutable_data(), x.data(), x.size() * sizeof(float));
  store.values["x"] = std::move(t);
  return store;
}

// Exact equality, NaN matching NaN.
bool same_values(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN needs its own test because it is unequal to itself. Zeros of either sign count as equal.
    if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))) return false;
  }
  return true;
}

TYPED_TEST(TreeEnsembleNodeTest, OutputsFollowTheNumberOfNames) {
  using T = TypeParam;
  const DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  // Three outputs: tree t adds to column t.
  const auto three =
      make_model<T>({three_way<T>(1, 2, 3), three_way<T>(4, 5, 6), three_way<T>(7, 8, 9)},
                    {.tree_group = {0, 1, 2}, .n_outputs = 3});
  // Scores of 0.2, 0.5 and 0.9 fall below, on and above the label boundary. The 0.5 must give
  // label 1, although its two probabilities are equal and a first-maximum rule would give 0.
  const auto one = make_model<T>({three_way<T>(0.2, 0.5, 0.9)});
  // For x = 0 the columns are 0.3, 0.3 and 0.1. The two largest come from identical trees, so they
  // tie exactly in either precision and the lower column wins.
  const auto tie =
      make_model<T>({three_way<T>(0.3, 0, 0), three_way<T>(0.3, 0, 0), three_way<T>(0.1, 0, 0)},
                    {.tree_group = {0, 1, 2}, .n_outputs = 3});
  // A single tree supplies one raw score per row, and SIGMOID_BINARY turns it into the pair 1 - s
  // and s across the two columns.
  const auto binary = make_model<T>(
      {three_way<T>(-2, 0, 3)}, {.post_transform = PostTransform::SIGMOID_BINARY, .n_outputs = 2});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto nan_one = make_model<T>({three_way<T>(nan, 0.5, 0.9)});
  // At x = 0 the columns are NaN, 5, 2 and the label is 1; at x = 1 they are 1, NaN, 3 and the
  // label is 2. A NaN is thus tried both in the first column and between two numbers.
  const auto nan_three =
      make_model<T>({three_way<T>(nan, 1, 0), three_way<T>(5, nan, 0), three_way<T>(2, 3, 0)},
                    {.tree_group = {0, 1, 2}, .n_outputs = 3});
  struct Expected {
    std::string name;
    DataType type;
    int rows, cols;
    std::vector<double> values;
  };
  struct Case {
    const char* name;
    // Not owned: the models above must outlive the table.
    const TreeEnsembleModel<T>* model;
    std::vector<std::string> outputs;
    std::vector<float> x;
    std::vector<Expected> expected;
  };
  // Computed in T because the comparison is exact; a double result would not match a float engine.
  // The value is about 0.119, so the row is labelled 0.
  const T s2 = T(1) / (T(1) + std::exp(T(2)));  // sigmoid(-2)
  // About 0.953, the sigmoid of 3, so this row is labelled 1.
  const T s3 = T(1) / (T(1) + std::exp(T(-3)));
  const std::vector<Case> cases = {
      {"one name, three columns",
       &three,
       {"scores"},
       {0, 2},
       {{"scores", type, 2, 3, {1, 4, 7, 3, 6, 9}}}},
      {"three names",
       &three,
       {"a", "b", "c"},
       {1, 0},
       {{"a", type, 2, 1, {2, 1}}, {"b", type, 2, 1, {5, 4}}, {"c", type, 2, 1, {8, 7}}}},
      {"classifier of one score",
       &one,
       {"label", "probability"},
       {0, 1, 2},
       {{"label", DataType::INT64, 3, 1, {0, 1, 1}},
        {"probability",
         type,
         3,
         2,
         {T(1) - T(0.2), T(0.2), T(1) - T(0.5), T(0.5), T(1) - T(0.9), T(0.9)}}}},
      {"classifier picks the first maximum",
       &tie,
       {"label", "probability"},
       {0},
       {{"label", DataType::INT64, 1, 1, {0}},
        {"probability", type, 1, 3, {T(0.3), T(0.3), T(0.1)}}}},
      {"classifier over two columns",
       &binary,
       {"label", "probability"},
       {0, 2},
       {{"label", DataType::INT64, 2, 1, {0, 1}},
        {"probability", type, 2, 2, {T(1) - s2, s2, T(1) - s3, s3}}}},
      // A NaN score is no positive label; a NaN never becomes, nor is replaced as, the maximum.
      {"classifier of a NaN score",
       &nan_one,
       {"label", "probability"},
       {0, 1},
       {{"label", DataType::INT64, 2, 1, {0, 1}},
        {"probability", type, 2, 2, {nan, nan, 0.5, 0.5}}}},
      {"classifier over NaN columns",
       &nan_three,
       {"label", "probability"},
       {0, 1},
       {{"label", DataType::INT64, 2, 1, {0, 2}},
        {"probability", type, 2, 3, {nan, 5, 2, 1, nan, 3}}}},
      // The same name twice: the probabilities, stored second, are what remains.
      {"classifier under one name twice",
       &one,
       {"out", "out"},
       {0, 2},
       {{"out", type, 2, 2, {T(1) - T(0.2), T(0.2), T(1) - T(0.9), T(0.9)}}}},
      {"one row, one column", &one, {"score"}, {2}, {{"score", type, 1, 1, {T(0.9)}}}},
      {"no rows",
       &one,
       {"label", "probability"},
       {},
       {{"label", DataType::INT64, 0, 1, {}}, {"probability", type, 0, 2, {}}}},
  };
  for (const Case& c : cases) {
    const auto node = make_node<T>(*c.model, c.outputs);
    ValueStore store = store_with_x(c.x);
    const Status status = node->execute(store, static_cast<int>(c.x.size()));
    // A failed run may have stored no output, so the test stops before reading one.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
    for (const Expected& e : c.expected) {
      const Tensor& t = store.get(e.name);
      EXPECT_EQ(t.dtype, e.type) << c.name << " " << e.name;
      EXPECT_EQ(t.rows, e.rows) << c.name << " " << e.name;
      EXPECT_EQ(t.cols, e.cols) << c.name << " " << e.name;
      // A result of one row and one column must be stored as a scalar. This holds for the label of
      // a one-row classifier as well as for a lone score.
      if (e.rows == 1 && e.cols == 1) {
        EXPECT_EQ(t.layout, TensorLayout::SCALAR) << c.name;
      }
      EXPECT_TRUE(same_values(elements_of(t), e.values)) << c.name << " " << e.name;
    }
  }
}

// A forest whose compact records pass the caches asks the executor for the longer blocks its walk
// spreads their fetch over; one that the caches hold asks for nothing.
TYPED_TEST(TreeEnsembleNodeTest, AForestPastTheCachesWantsLongerBlocks) {
  using T = TypeParam;
  EXPECT_EQ(
      make_node<T>(make_model<T>({testing::stump<T>(0, 0.5, 1, 2)}), {"y"})->wanted_block_rows(),
      0);
  std::vector<FlatTree<T>> chains;
  for (int t = 0; t < 16; ++t) chains.push_back(testing::chain_tree(1000, 3).build<T>());
  // Only a lower bound is checked: the request must exceed kMaxBlockRows, by whatever amount the
  // node chooses.
  EXPECT_GT(make_node<T>(make_model<T>(std::move(chains)), {"y"})->wanted_block_rows(),
            kMaxBlockRows);
}

TYPED_TEST(TreeEnsembleNodeTest, NarrowInputIsRefused) {
  using T = TypeParam;
  // The model splits on feature 2: rows need three columns.
  const auto model = make_model<T>({testing::stump<T>(2, 0.5, 1, 2)});
  const auto node = make_node<T>(model, {"y"});
  // Two rows of one column each, so feature 2 lies outside every row.
  ValueStore store = store_with_x({1, 2});
  EXPECT_THAT(node->execute(store, 2),
              StatusIs(ErrorCode::INVALID_ARGUMENT,
                       "zyvo: tree ensemble input has 1 features, model expects 3"));
  // A refused run must not leave an output behind for a later reader to pick up.
  EXPECT_EQ(store.find("y"), nullptr);
  // Wide enough input (two more columns under other names) predicts.
  node->inputs = {"x", "x", "x"};
  // Naming "x" three times joins its column three times, so feature 2 holds x itself. Both 1 and 2
  // are at or above 0.5 and reach the second leaf, 2.
  ASSERT_TRUE(node->execute(store, 2).ok());
  EXPECT_EQ(elements_of(store.get("y")), (std::vector<double>{2, 2}));
  // A model of single leaves reads no feature: no columns needed.
  const auto leaves =
      make_node<T>(make_model<T>({TreeBuilder().leaf(4).template build<T>()}), {"z"});
  // With no inputs at all, the number of rows can come only from the argument to execute.
  leaves->inputs = {};
  ASSERT_TRUE(leaves->execute(store, 2).ok());
  EXPECT_EQ(elements_of(store.get("z")), (std::vector<double>{4, 4}));
}

// Rows of no columns: a model whose trees are all leaves answers them on every path (the
// branch-free sweeps read a leaf's clamped feature 0 of each row), whatever the model says its
// width is; a model that reads a feature refuses them.
TYPED_TEST(TreeEnsembleNodeTest, RowsWithoutColumns) {
  using T = TypeParam;
  const FlatTree<T> leaf = TreeBuilder().leaf(4).template build<T>();
  const FlatTree<T> other = TreeBuilder().leaf(-1).template build<T>();
  struct Case {
    const char* name;
    ModelOptions options;
    std::vector<double> row;  // every row's answer
  };
  // The trees answer 4 and -1. Weighted, that is 0.5 * 4 + 2 * -1 = 0; averaged, 3 / 2 = 1.5. In
  // the grouped case tree 0 goes to column 1 and tree 1 to column 0, giving -1, 4.
  const std::vector<Case> cases = {
      {"sum", {}, {3}},
      {"max", {.aggregation = AggregationKind::MAX}, {4}},
      {"min", {.aggregation = AggregationKind::MIN}, {-1}},
      {"weighted", {.tree_weights = {0.5, 2}}, {0}},
      {"average", {.aggregation = AggregationKind::AVERAGE}, {1.5}},
      {"grouped", {.tree_group = {1, 0}, .n_outputs = 2}, {-1, 4}},
  };
  for (const Case& c : cases) {
    // The row count is varied because it can change which walk a call takes.
    for (const int rows : {1, 7, 8, 300}) {
      // A declared width of 5 must not cause a refusal, since no tree reads a feature.
      for (const int declared : {0, 5}) {
        auto model = make_model<T>({leaf, other}, c.options);
        model.n_features = declared;
        const auto node = make_node<T>(model, {"y"});
        ValueStore store;
        // The tensor holds no elements, yet it still carries its row count.
        store.values["x"] = Tensor::dense(DataType::FLOAT32, rows, 0);
        const Status status = node->execute(store, rows);
        ASSERT_TRUE(status.ok()) << c.name << " " << rows << ": " << status.message();
        std::vector<double> want;
        for (int r = 0; r < rows; ++r) want.insert(want.end(), c.row.begin(), c.row.end());
        EXPECT_EQ(elements_of(store.get("y")), want) << c.name << " " << rows << " " << declared;
      }
    }
  }
  auto reads = make_model<T>({testing::stump<T>(0, 0.5, 1, 2)});
  // The declared width is 3, but the error below asks for 1: the requirement follows from the
  // highest feature a split reads, here 0, plus one.
  reads.n_features = 3;
  const auto node = make_node<T>(reads, {"y"});
  ValueStore store;
  store.values["x"] = Tensor::dense(DataType::FLOAT32, 9, 0);
  EXPECT_THAT(node->execute(store, 9),
              StatusIs(ErrorCode::INVALID_ARGUMENT,
                       "zyvo: tree ensemble input has 0 features, model expects 1"));
}

TYPED_TEST(TreeEnsembleNodeTest, EngineReportsItsShape) {
  using T = TypeParam;
  auto model = make_model<T>({three_way<T>(1, 2, 3)}, {.tree_group = {1}, .n_outputs = 2});
  // Set before the node is made, and reported back as declared even though the tree reads only
  // feature 0. The reported width is therefore not the smallest input the node accepts.
  model.n_features = 7;
  const auto node = make_node<T>(model, {"y"});
  // Two outputs are reported although the only tree feeds just column 1.
  EXPECT_EQ(node->impl().n_outputs(), 2);
  EXPECT_EQ(node->impl().n_features(), 7);
  EXPECT_EQ(node->impl().dtype(), sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32);
}

}  // namespace
}  // namespace tree_ensemble_node_test
}  // namespace zyvo::rt::impl
