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

// What a row costs each detector before it runs: a kernel one-class SVM every support vector's
// terms and kernel function (the linear kernel none), a local outlier factor its search of the
// reference rows (denormal ones counted at the awkward weight throughout, and a row that holds
// one so), the others nothing beyond the bytes they read. Only the local outlier factor meters
// its scoring as it runs.
TEST(AnomalyNodeTest, RowWorkCountsWhatARowDoes) {
  using zyvo::rt::impl::AnomalyKernel;
  using zyvo::rt::impl::make_one_class_svm_node;
  const auto svm = [](AnomalyKernel kernel) {
    return make_one_class_svm_node(kernel, std::vector<double>(40 * 8, 0.5),
                                   std::vector<double>(40, 1.0), 0.0, 0.1, 3, 0.0, 40, 8, 0.0, {});
  };
  std::vector<double> reference(300 * 4, 1.0);
  reference[4 * 7] = std::ldexp(1.0, -1060);  // row 7 denormal
  const struct {
    const char* what;
    std::unique_ptr<GraphNode> node;
    uint64_t steps;
    uint64_t awkward_steps;
    bool meters;
  } cases[] = {
      {"one-class SVM, RBF", svm(AnomalyKernel::RBF), 40 * (2 + 2 + 30), 0, false},
      {"one-class SVM, polynomial", svm(AnomalyKernel::POLY), 40 * (2 + 2 + 100), 0, false},
      {"one-class SVM, sigmoid", svm(AnomalyKernel::SIGMOID), 40 * (2 + 2 + 30), 0, false},
      {"one-class SVM, linear", svm(AnomalyKernel::LINEAR), 40 * (2 + 2), 0, false},
      // 299 clean pairs and the denormal one (its 5 powers at 100 more), the sort of 20.
      {"LOF, p = 3",
       zyvo::rt::impl::make_local_outlier_factor_node(reference, 300, 4, 20, "", 3.0, 0.0, {}),
       299 * 3 + (3 + 500) + 20 * 8 * 5, 300 * 500, true},
      {"LOF, Euclidean",
       zyvo::rt::impl::make_local_outlier_factor_node(reference, 300, 4, 20, "euclidean", 0, 0.0,
                                                      {}),
       299 * 3 + (3 + 400) + 20 * 8 * 5, 300 * 400, true},
      {"linear one-class SVM", linear_node({}, 0.0), 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto& detector = dynamic_cast<const zyvo::rt::impl::AnomalyDetectionNode&>(*c.node);
    EXPECT_EQ(detector.row_work().steps, c.steps) << c.what;
    EXPECT_EQ(detector.row_work().awkward_steps, c.awkward_steps) << c.what;
    EXPECT_EQ(detector.counts_work(), c.meters) << c.what;
  }
}

}  // namespace
}  // namespace anomaly_node_test
