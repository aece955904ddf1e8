// Kernel PCA through the registry: the four kernels and their settings, centring with and without
// the overall mean, several components, copying X without fit data, and the refusals that keep
// reads inside the tensors given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace kernel_pca_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs the KernelPCA operator on inputs small enough to work out by hand. A case lists its
// parameters as little matrices; add_params puts them in a fresh ValueStore and links them from
// the attributes, run_feature then executes the node, and the test reads the output back out of
// the same store. Parameters have to be added before the run, since the operator finds them
// through those attributes. One table holds accepted settings and another holds refusals, after
// which no output may exist. The remaining tests compare a long input with single-row runs and
// check the result type for a double input.
struct Param {
  std::string attr;
  int rows;
  int cols;
  // Row-major: dual_components of 3 x 2 given as {1, 0, 0, 1, 1, 1} has the rows (1, 0), (0, 1)
  // and (1, 1).
  std::vector<double> values;
};

// Changes both the store and the attributes. A parameter left out of the list leaves its attribute
// unset, which is how the cases that copy X are reached.
void add_params(ValueStore& store, Attrs& attrs, const std::vector<Param>& params) {
  for (const Param& p : params)
    add_parameter<float>(store, attrs, p.attr, p.rows, p.cols, p.values);
}

TEST(KernelPCA, KernelsCentringAndComponents) {
  const struct {
    const char* label;
    std::vector<Param> params;
    // Empty settings exercise the defaults: gamma is 1/2 for two features, and (1, 1) lies at
    // squared distance 2 from (0, 0), so the kernel is exp(-0.5 * 2) = exp(-1).
    Attrs settings;
    int cols;
    std::vector<double> x;
    int out_cols;
    // One value per output column, row after row. In the polynomial case the dot product of (1, 2)
    // and (1, 1) is 3, so (1 * 3 + 0)^2 = 9; with default degree and coef0, (1 * 1 + 1)^3 = 8. The
    // exp and tanh values use float overloads because the output is FLOAT32.
    std::vector<double> expected;
  } cases[] = {
      {"default RBF with gamma 1/F",
       {{"fit_samples", 1, 2, {0, 0}}, {"dual_components", 1, 1, {1}}},
       {},
       2,
       {1, 1},
       1,
       {std::exp(-1.0f)}},
      {"RBF with a float gamma",
       {{"fit_samples", 1, 2, {0, 0}}, {"dual_components", 1, 1, {1}}},
       {{"gamma", float_attr(0.25)}},
       2,
       {1, 1},
       1,
       {std::exp(-0.5f)}},
      {"an integer gamma keeps the default",
       {{"fit_samples", 1, 2, {0, 0}}, {"dual_components", 1, 1, {1}}},
       {{"gamma", int_attr(3)}},
       2,
       {1, 1},
       1,
       {std::exp(-1.0f)}},
      {"linear",
       {{"fit_samples", 2, 2, {1, 0, 0, 1}}, {"dual_components", 1, 2, {1, 2}}},
       {{"kernel", string_attr("linear")}},
       2,
       {3, 4},
       1,
       {11}},
      {"polynomial",
       {{"fit_samples", 1, 2, {1, 1}}, {"dual_components", 1, 1, {1}}},
       {{"kernel", string_attr("polynomial")},
        {"gamma", float_attr(1)},
        {"coef0", float_attr(0)},
        {"degree", int_attr(2)}},
       2,
       {1, 2},
       1,
       {9}},
      {"poly with the default degree 3 and coef0 1",
       {{"fit_samples", 1, 2, {1, 1}}, {"dual_components", 1, 1, {1}}},
       {{"kernel", string_attr("poly")}, {"gamma", float_attr(1)}},
       2,
       {1, 0},
       1,
       {8}},
      {"sigmoid",
       {{"fit_samples", 1, 2, {1, 1}}, {"dual_components", 1, 1, {1}}},
       {{"kernel", string_attr("sigmoid")}, {"gamma", float_attr(0.5)}, {"coef0", float_attr(0)}},
       2,
       {1, 1},
       1,
       {std::tanh(1.0f)}},
      {"Linear is not linear",
       {{"fit_samples", 1, 2, {0, 0}}, {"dual_components", 1, 1, {1}}},
       {{"kernel", string_attr("Linear")}},
       2,
       {1, 1},
       1,
       {std::exp(-1.0f)}},
      // Kernel row (3, 4): mean 3.5, so (3 - 1 - 3.5, 4 - 2 - 3.5) = (-1.5, -1.5).
      {"centred without the overall mean",
       {{"fit_samples", 2, 2, {1, 0, 0, 1}},
        {"dual_components", 2, 2, {1, 0, 0, 1}},
        {"kernel_center_row_mean", 1, 2, {1, 2}}},
       {{"kernel", string_attr("linear")}},
       2,
       {3, 4},
       2,
       {-1.5, -1.5}},
      {"centred with the overall mean",
       {{"fit_samples", 2, 2, {1, 0, 0, 1}},
        {"dual_components", 2, 2, {1, 0, 0, 1}},
        {"kernel_center_row_mean", 1, 2, {1, 2}},
        {"kernel_center_all_mean", 1, 1, {10}}},
       {{"kernel", string_attr("linear")}},
       2,
       {3, 4},
       2,
       {8.5, 8.5}},
      {"the overall mean alone changes nothing",
       {{"fit_samples", 2, 2, {1, 0, 0, 1}},
        {"dual_components", 2, 2, {1, 0, 0, 1}},
        {"kernel_center_all_mean", 1, 1, {10}}},
       {{"kernel", string_attr("linear")}},
       2,
       {3, 4},
       2,
       {3, 4}},
      {"three dual rows give three columns",
       {{"fit_samples", 2, 2, {1, 0, 0, 1}}, {"dual_components", 3, 2, {1, 0, 0, 1, 1, 1}}},
       {{"kernel", string_attr("linear")}},
       2,
       {3, 4, 1, 2},
       3,
       {3, 4, 7, 1, 2, 3}},
      {"dual rows longer than the samples use their first values",
       {{"fit_samples", 1, 2, {1, 1}}, {"dual_components", 2, 3, {2, 9, 9, 3, 9, 9}}},
       {{"kernel", string_attr("linear")}},
       2,
       {1, 2},
       2,
       {6, 9}},
      {"no dual components copies X", {{"fit_samples", 1, 2, {1, 1}}}, {}, 2, {1, 2}, 2, {1, 2}},
      {"no fit samples copies X", {{"dual_components", 1, 1, {1}}}, {}, 2, {1, 2}, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    ValueStore store;
    // The case is const and add_params adds tensor links, so the settings are copied first.
    Attrs attrs = c.settings;
    add_params(store, attrs, c.params);
    const int rows = static_cast<int>(c.x.size()) / c.cols;
    store.values["x"] = matrix_of<float>(rows, c.cols, c.x);
    const Status s = run_feature(store, rows, "KernelPCA", {"x"}, attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(y.rows, rows) << c.label;
    EXPECT_EQ(y.cols, c.out_cols) << c.label;
    // With the overall mean the centred row is raised by 10: 3 - 1 - 3.5 + 10 = 8.5, and 4 - 2 -
    // 3.5 + 10 = 8.5.
    expect_near_elements(y, c.expected, 1e-7, c.label);
  }
}

// More rows than one block of kernel rows: each row's result is the one it has alone.
TEST(KernelPCA, ManyRowsMatchOneRowAtATime) {
  ValueStore store;
  Attrs attrs;
  // Two dual rows over three samples give two output columns. Centring is switched on because it
  // takes a mean over the kernel row, which must come from that row alone and not from others
  // computed alongside it.
  add_params(store, attrs,
             {{"fit_samples", 3, 2, {0, 0, 1, 2, -1, 0.5}},
              {"dual_components", 2, 3, {0.5, -1, 2, 1, 1, 1}},
              {"kernel_center_row_mean", 1, 3, {0.1, 0.2, 0.3}}});
  const int rows = 150;
  std::vector<double> x;
  for (int i = 0; i < rows * 2; ++i) x.push_back(std::sin(0.37 * i));
  store.values["x"] = matrix_of<float>(rows, 2, x);
  ASSERT_TRUE(run_feature(store, rows, "KernelPCA", {"x"}, attrs, "all").ok());
  const Tensor& all = store.values.at("all");
  // Samples rows 0, 37, 74, 111 and 148, so both early and late parts of the input are compared.
  for (int i = 0; i < rows; i += 37) {
    store.values["one"] = matrix_of<float>(1, 2, {x[2 * i], x[2 * i + 1]});
    ASSERT_TRUE(run_feature(store, 1, "KernelPCA", {"one"}, attrs, "single").ok());
    for (int k = 0; k < 2; ++k) {
      // Exact equality, not a tolerance: a row must not change even in its last bit with the
      // number of rows it is computed with.
      EXPECT_EQ(all.get(i, k), store.values.at("single").get(0, k)) << i << "," << k;
    }
  }
}

TEST(KernelPCA, FloatSixtyFourInput) {
  ValueStore store;
  Attrs attrs{{"kernel", string_attr("linear")}};
  add_params(store, attrs, {{"fit_samples", 1, 2, {1, 1}}, {"dual_components", 1, 1, {1}}});
  store.values["x"] = matrix_of<double>(1, 2, {1, 2});
  ASSERT_TRUE(run_feature(store, 1, "KernelPCA", {"x"}, attrs).ok());
  EXPECT_EQ(store.values.at("y").dtype, DataType::FLOAT32);
  EXPECT_EQ(store.values.at("y").get(0, 0), 3);
  // Empty attributes mean no fit data, so X is copied and keeps FLOAT64, whereas the projection
  // above gives FLOAT32.
  ASSERT_TRUE(run_feature(store, 1, "KernelPCA", {"x"}, {}, "copy").ok());
  EXPECT_EQ(store.values.at("copy").dtype, DataType::FLOAT64);
}

TEST(KernelPCA, RefusesReadsPastWhatItWasGiven) {
  const struct {
    const char* label;
    std::vector<Param> params;
    const char* message;
  } cases[] = {
      {"X narrower than the samples",
       {{"fit_samples", 1, 3, {1, 1, 1}}, {"dual_components", 1, 1, {1}}},
       "zyvo.feature/KernelPCA: input has 2 features, model expects 3"},
      {"a shorter dual row",
       {{"fit_samples", 2, 2, {1, 1, 0, 0}}, {"dual_components", 2, 1, {1, 1}}},
       "zyvo.feature/KernelPCA: dual_components rows hold 1 values, model expects 2"},
      {"a shorter row mean",
       {{"fit_samples", 2, 2, {1, 1, 0, 0}},
        {"dual_components", 1, 2, {1, 1}},
        {"kernel_center_row_mean", 1, 1, {0}}},
       "zyvo.feature/KernelPCA: kernel_center_row_mean has 1 elements, model expects 2"},
  };
  for (const auto& c : cases) {
    ValueStore store;
    Attrs attrs;
    add_params(store, attrs, c.params);
    // X has two features and one row. That is too narrow for the first case; in the other two it
    // fits, so the refusal comes from the length of the dual rows or of the row mean.
    store.values["x"] = matrix_of<float>(1, 2, {3, 5});
    const Status s = run_feature(store, 1, "KernelPCA", {"x"}, attrs);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.label;
    EXPECT_EQ(store.values.count("y"), 0u) << c.label;
  }
}

}  // namespace
}  // namespace kernel_pca_test
}  // namespace zyvo::rt::impl
