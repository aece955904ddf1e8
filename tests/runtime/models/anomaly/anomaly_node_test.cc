// The anomaly-detection node through its factories: gathering several inputs, the width check
// (exact, or at least for the isolation forest), the three output kinds and the label at and
// around the offset.
#include "runtime/models/anomaly/anomaly_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "support/status_matchers.h"

namespace anomaly_node_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::impl::AnomalyOutput;
using zyvo::rt::impl::GraphNode;
using zyvo::rt::impl::IsolationTree;
using zyvo::rt::impl::ValueStore;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Tensor matrix(int rows, int cols, const std::vector<float>& values) {
  return Tensor::from_floats(rows, cols, values);
}

// Score = intercept + x . coef over 5 features.
std::unique_ptr<GraphNode> linear_node(std::vector<AnomalyOutput> kinds, double offset,
                                       double intercept = 0.0) {
  return zyvo::rt::impl::make_linear_one_class_svm_node({1, 1, 1, 1, 1}, intercept, offset, 5,
                                                        std::move(kinds));
}

TEST(AnomalyNodeTest, GathersInputsSideBySideAndWritesEveryKind) {
  auto node = linear_node({AnomalyOutput::RAW_SCORE, AnomalyOutput::DECISION, AnomalyOutput::LABEL},
                          /*offset=*/6.0);
  node->inputs = {"a", "b"};
  node->outputs = {"score", "decision", "label", "extra"};
  ValueStore store;
  store.values["a"] = matrix(2, 2, {1, 2, 0, 0});
  store.values["b"] = matrix(2, 3, {3, 4, 5, 1, 1, 1});
  ASSERT_TRUE(node->execute(store, 2).ok());
  struct Expect {
    std::string name;
    std::vector<double> column;
  };
  const Expect expected[] = {{"score", {15, 3}},
                             {"decision", {9, -3}},
                             {"label", {1, -1}},
                             {"extra", {15, 3}}};  // past the kind list: the raw score
  for (const Expect& e : expected) {
    const Tensor& t = store.get(e.name);
    EXPECT_EQ(t.dtype, DataType::FLOAT64) << e.name;
    ASSERT_EQ(t.rows, 2) << e.name;
    ASSERT_EQ(t.cols, 1) << e.name;
    for (int r = 0; r < 2; ++r) EXPECT_EQ(t.get(r, 0), e.column[r]) << e.name << " row " << r;
  }
}

TEST(AnomalyNodeTest, LabelIsInlierAtTheOffsetAndOutlierForNaN) {
  struct Case {
    float value;  // one feature value; the other four are 0
    double label;
  };
  const Case cases[] = {{2.0f, 1.0}, {1.5f, -1.0}, {2.5f, 1.0}, {NAN, -1.0}};
  for (const Case& c : cases) {
    auto node = linear_node({AnomalyOutput::LABEL}, /*offset=*/2.0);
    node->inputs = {"x"};
    node->outputs = {"y"};
    ValueStore store;
    store.values["x"] = matrix(1, 5, {c.value, 0, 0, 0, 0});
    ASSERT_TRUE(node->execute(store, 1).ok());
    EXPECT_EQ(store.get("y").get(0, 0), c.label) << c.value;
  }
}

TEST(AnomalyNodeTest, WrongWidthFailsAndWritesNothing) {
  IsolationTree tree;  // splits on column 4: the forest needs at least five columns
  tree.is_leaf = {0, 1, 1};
  tree.split_feature = {4, -1, -1};
  tree.threshold = {0, 0, 0};
  tree.children = {1, 2};
  tree.children_offset = {0, -1, -1};
  tree.children_count = {2, 0, 0};
  tree.leaf_value = {0, 1, 1};
  struct Case {
    bool forest;
    int width;
    bool ok;
  };
  const Case cases[] = {{false, 4, false}, {false, 5, true}, {false, 6, false},
                        {true, 4, false},  {true, 5, true},  {true, 7, true}};
  for (const Case& c : cases) {
    auto node = c.forest ? zyvo::rt::impl::make_isolation_forest_node({tree}, 4, 0.0, {})
                         : linear_node({}, 0.0);
    node->inputs = {"a", "b"};
    node->outputs = {"y"};
    ValueStore store;
    store.values["a"] = matrix(1, 2, {1, 2});
    store.values["b"] = matrix(1, c.width - 2, std::vector<float>(c.width - 2, 1.0f));
    const auto status = node->execute(store, 1);
    EXPECT_EQ(status.ok(), c.ok) << c.forest << " " << c.width;
    if (!c.ok) {
      EXPECT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT,
                                   "zyvo.ml/AnomalyDetection: input has " +
                                       std::to_string(c.width) + " features, model expects 5"));
      EXPECT_FALSE(store.has("y"));
    }
  }
}

TEST(AnomalyNodeTest, ShortInputThrowsInsteadOfReadingPastIt) {
  auto node = linear_node({AnomalyOutput::RAW_SCORE}, 0.0);
  node->inputs = {"x"};
  node->outputs = {"y"};
  ValueStore store;
  store.values["x"] = matrix(1, 5, {1, 2, 3, 4, 5});
  EXPECT_THROW((void)node->execute(store, 3), std::runtime_error);
  EXPECT_FALSE(store.has("y"));
}

}  // namespace
}  // namespace anomaly_node_test
