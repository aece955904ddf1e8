// The nearest-neighbour imputer through the registry: donors by the NaN-aware distance, plain and
// distance weights, skipped donors, untouched columns, the result's element type, and its
// refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace knn_imputer_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Checks how the KNNImputer operator fills NaN cells from stored training rows. A typed test runs
// one table of cases for float and double input: the training matrix goes into the store as
// FLOAT32, the query is built in the tested type, and the output is compared with values rounded
// to that type. A second test reuses one store for joined, sparse and integer inputs, then for
// refusals; it gives each kind of run its own output name so that an earlier result cannot be
// mistaken for a later one.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Holds no state; it only carries the type parameter, and each run builds its own store.
template <typename T>
class KNNImputerTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KNNImputerTest, Precisions);

TYPED_TEST(KNNImputerTest, FillsMissingCellsFromTheNearestRows) {
  using T = TypeParam;
  // For the query [NaN, 2] only column 1 can be compared. Row [1, 2] is at distance 0; row [5, 0]
  // differs by 2 there, and scaling by 2 columns over 1 shared gives sqrt(2 / 1 * 4) = 2 sqrt 2.
  const std::vector<double> two_rows = {1, 2, 5, 0};  // [1, 2] and [5, 0]
  // Distance weights: 1e12 for the row at distance 0, 1 / (2 sqrt 2) for the other.
  const double far = 1.0 / (2.0 * std::sqrt(2.0));
  // About 1 + 1.4e-12, so the near row decides the result almost alone; in single precision it
  // rounds to exactly 1.
  const double weighted = (1e12 * 1 + far * 5) / (1e12 + far);
  const struct {
    const char* label;
    int train_rows;
    int train_cols;
    std::vector<double> train;
    Attrs settings;
    int cols;
    std::vector<double> x;
    // With uniform weights and k 2 the cell is (1 + 5) / 2 = 3. In the NaN donor case the row
    // [NaN, 2] is nearest and uses up k 1, so skipping it leaves no donor and the cell stays NaN
    // instead of taking 5. A donor at infinite distance has weight 0 under distance weights, which
    // also leaves the cell NaN.
    std::vector<double> expected;
  } cases[] = {
      {"k 1", 2, 2, two_rows, {{"n_neighbors", int_attr(1)}}, 2, {kNaN, 2}, {1, 2}},
      {"k 2 uniform", 2, 2, two_rows, {{"n_neighbors", int_attr(2)}}, 2, {kNaN, 2}, {3, 2}},
      {"k 2 distance weights",
       2,
       2,
       two_rows,
       {{"n_neighbors", int_attr(2)}, {"weights", string_attr("distance")}},
       2,
       {kNaN, 2},
       {weighted, 2}},
      {"k beyond the training rows",
       2,
       2,
       two_rows,
       {{"n_neighbors", int_attr(9)}},
       2,
       {kNaN, 2},
       {3, 2}},
      {"a NaN donor is skipped, not replaced",
       2,
       2,
       {kNaN, 2, 5, 0},
       {{"n_neighbors", int_attr(1)}},
       2,
       {kNaN, 2},
       {kNaN, 2}},
      {"n_neighbors 0", 2, 2, two_rows, {{"n_neighbors", int_attr(0)}}, 2, {kNaN, 2}, {kNaN, 2}},
      {"columns beyond the training width are copied",
       2,
       2,
       two_rows,
       {{"n_neighbors", int_attr(1)}},
       3,
       {kNaN, 2, kNaN},
       {1, 2, kNaN}},
      {"a row without NaN is unchanged", 2, 2, two_rows, {}, 2, {7, 8}, {7, 8}},
      // Nothing in common with the query: infinitely far, yet a uniform donor when among the k.
      {"an all-missing row still takes uniform donors",
       2,
       2,
       two_rows,
       {{"n_neighbors", int_attr(2)}},
       2,
       {kNaN, kNaN},
       {3, 1}},
      {"an infinitely far donor weighs nothing",
       1,
       2,
       {1, 2},
       {{"n_neighbors", int_attr(1)}, {"weights", string_attr("distance")}},
       2,
       {kNaN, kNaN},
       {kNaN, kNaN}},
      // Donors are chosen once, from the row before any cell is filled.
      {"two missing cells from the same donors",
       3,
       3,
       {1, 2, 3, 10, 20, 30, 0, 0, 100},
       {{"n_neighbors", int_attr(1)}},
       3,
       {kNaN, kNaN, 4},
       {1, 2, 4}},
  };
  for (const auto& c : cases) {
    ValueStore store;
    Attrs attrs = c.settings;
    // The training data is float even when X is double, so the result type checked below has to
    // come from X.
    add_parameter<float>(store, attrs, "train_features", c.train_rows, c.train_cols, c.train);
    const int rows = static_cast<int>(c.x.size()) / c.cols;
    store.values["x"] = matrix_of<T>(rows, c.cols, c.x);
    const Status s = run_feature(store, rows, "KNNImputer", {"x"}, attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, kPathType<T>) << c.label;
    std::vector<double> expected;
    // Rounds the expectation to the tested type first, so a float run is not held to digits that
    // float cannot store. NaN passes through unchanged.
    for (double v : c.expected) expected.push_back(static_cast<double>(static_cast<T>(v)));
    expect_near_elements(y, expected, kPathTolerance<T>, c.label);
  }
}

TEST(KNNImputer, SourcesOfOtherKindsAndRefusals) {
  ValueStore store;
  Attrs attrs{{"n_neighbors", int_attr(1)}};
  add_parameter<float>(store, attrs, "train_features", 2, 2, {1, 2, 5, 0});
  store.values["a"] = matrix_of<double>(1, 1, {kNaN});
  store.values["b"] = matrix_of<float>(1, 1, {2});
  // Two inputs: their FLOAT32 concatenation.
  ASSERT_TRUE(run_feature(store, 1, "KNNImputer", {"a", "b"}, attrs, "joined").ok());
  EXPECT_EQ(store.values.at("joined").dtype, DataType::FLOAT32);
  expect_elements(store.values.at("joined"), {1, 2}, "joined");
  // A sparse input is made dense, then filled.
  store.values["sparse"] =
      Tensor::sparse_csr_f32(2, 2, {2.0f, 0.0f}, {1, 1}, {0, 1, 2}, std::nanf(""));
  // Entries not stored read as NaN, the last argument above, so the rows are [NaN, 2] and [NaN,
  // 0]. The stored 0 is a real value: it makes [5, 0] the nearest row and the second cell 5.
  ASSERT_TRUE(run_feature(store, 2, "KNNImputer", {"sparse"}, attrs, "dense").ok());
  EXPECT_EQ(store.values.at("dense").layout, TensorLayout::DENSE);
  expect_elements(store.values.at("dense"), {1, 2, 5, 0}, "dense");
  // An integer input has nothing missing and keeps its type.
  store.values["ints"] = raw_tensor<int32_t>(DataType::INT32, 1, 2, {4, 5});
  ASSERT_TRUE(run_feature(store, 1, "KNNImputer", {"ints"}, attrs, "same").ok());
  EXPECT_EQ(store.values.at("same").dtype, DataType::INT32);
  expect_elements(store.values.at("same"), {4, 5}, "ints");

  const struct {
    const char* label;
    // Replaces the attributes used above instead of adding to them; only the last case passes the
    // valid set, so that its width check is reached.
    Attrs attrs;
    int cols;
    const char* message;
  } refusals[] = {
      {"no train_features", {}, 2, "zyvo.feature/KNNImputer: train_features is required"},
      {"a constant that does not exist",
       {{"train_features", tensor_attr("nowhere")}},
       2,
       "zyvo.feature/KNNImputer: train_features is required"},
      {"train_features as a string",
       {{"train_features", string_attr("p_train_features")}},
       2,
       "zyvo.feature/KNNImputer: train_features is required"},
      {"X narrower than the training rows", attrs, 1,
       "zyvo.feature/KNNImputer: input has 1 features, model expects 2"},
  };
  for (const auto& r : refusals) {
    // Each cell is NaN, so there is always something to fill and the operator cannot succeed
    // merely by having no work.
    store.values["x"] = matrix_of<float>(1, r.cols, std::vector<double>(r.cols, kNaN));
    const Status s = run_feature(store, 1, "KNNImputer", {"x"}, r.attrs, "refused");
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, r.message)) << r.label;
    EXPECT_EQ(store.values.count("refused"), 0u) << r.label;
  }
  // A missing input fails the run before the training data is looked at.
  EXPECT_THROW(run_feature(store, 1, "KNNImputer", {"absent"}, {}), std::runtime_error);
}

}  // namespace
}  // namespace knn_imputer_test
}  // namespace zyvo::rt::impl
