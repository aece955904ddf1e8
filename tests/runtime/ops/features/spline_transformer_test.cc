// The spline transformer through the registry, on the FLOAT32 and the FLOAT64 path.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace spline_transformer_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fixture holds no state. It exists so that each typed test runs once with float and once with
// double as the element type of x.
template <typename T>
class SplineTransformerTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SplineTransformerTest, Precisions);

// Knot tensor in row-major order. With cols above 1 the knots of one input column are interleaved:
// {4, 2, {0, 0, 1, 1, 2, 2, 3, 3}} gives both columns the knots 0, 1, 2, 3.
struct Knots {
  int rows;
  int cols;
  std::vector<double> values;
};

// Stores the knots and x with element type T and runs the operator, leaving the result in the
// store as "y". attrs is a by-value copy, so a case table's attributes stay as they were written.
template <typename T>
Status spline(ValueStore& store, const Knots& knots, Attrs attrs, int cols,
              const std::vector<double>& x) {
  add_parameter<T>(store, attrs, "knots", knots.rows, knots.cols, knots.values);
  // The row count comes from dividing by cols, so cols must not be 0. An x without columns has to
  // be stored by the caller.
  const int rows = static_cast<int>(x.size()) / cols;
  store.values["x"] = matrix_of<T>(rows, cols, x);
  return run_feature(store, rows, "SplineTransformer", {"x"}, attrs);
}

// Degree 1 over the knots 0, 1, 2, 3 gives two hat functions, peaking at 1 and at 2. At 1.5 the
// first has fallen to (2 - 1.5) / 1 = 0.5 and the second has risen to 0.5; at 0.5 only the first
// is non-zero. Values outside the knots give zeros, not an extrapolation.
TYPED_TEST(SplineTransformerTest, BasisValuesPerColumn) {
  using T = TypeParam;
  const Knots zero_to_three{4, 1, {0, 1, 2, 3}};
  struct Case {
    const char* label;
    Knots knots;
    Attrs attrs;
    int cols;
    std::vector<double> x;
    // Width is cols * (knots - degree - 1), with one function less per column when include_bias is
    // false. Four knots of degree 1 give 2, or 1 without bias; eight knots of degree 3 give 4;
    // four knots of degree 3 give exactly 0, which is still accepted.
    int out_cols;
    std::vector<double> expected;
  } cases[] = {
      {"degree 1",
       zero_to_three,
       {{"degree", int_attr(1)}},
       1,
       {1.5, 0.5, 3, -1, 4},
       2,
       {0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0}},
      {"degree 1 without bias",
       zero_to_three,
       {{"degree", int_attr(1)}, {"include_bias", bool_attr(false)}},
       1,
       {1.5},
       1,
       {0.5}},
      {"degree 0: the last knot belongs to the last interval",
       zero_to_three,
       {{"degree", int_attr(0)}},
       1,
       {1, 3, 2.9999, 3.5},
       3,
       {0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
      {"default degree 3 with 8 knots",
       {8, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
       {},
       1,
       {3.5},
       4,
       {1.0 / 48, 23.0 / 48, 23.0 / 48, 1.0 / 48}},
      {"NaN zeroes only its block",
       {4, 2, {0, 0, 1, 1, 2, 2, 3, 3}},
       {{"degree", int_attr(1)}},
       2,
       {kNaN, 1.5},
       4,
       {0, 0, 0.5, 0.5}},
      {"infinite values give zeros",
       zero_to_three,
       {{"degree", int_attr(1)}},
       1,
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
       2,
       {0, 0, 0, 0}},
      {"width exactly 0", zero_to_three, {{"degree", int_attr(3)}}, 1, {1.5}, 0, {}},
      {"X without columns", zero_to_three, {{"degree", int_attr(1)}}, 0, {}, 0, {}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // An x without columns has no elements to derive a row count from, so 2 is chosen here to
    // check that y keeps its rows even at width 0.
    const int rows = c.cols == 0 ? 2 : static_cast<int>(c.x.size()) / c.cols;
    Status s;
    // The helper would divide by zero here, so this branch repeats its steps with an explicitly
    // sized [2, 0] tensor.
    if (c.cols == 0) {
      Attrs attrs = c.attrs;
      add_parameter<T>(store, attrs, "knots", c.knots.rows, c.knots.cols, c.knots.values);
      store.values["x"] = Tensor::dense(kPathType<T>, rows, 0);
      s = run_feature(store, rows, "SplineTransformer", {"x"}, attrs);
    } else {
      s = spline<T>(store, c.knots, c.attrs, c.cols, c.x);
    }
    // Stops the test on a refusal, since "y" would then be missing and the lookup below would
    // throw.
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, kPathType<T>) << c.label;
    EXPECT_EQ(y.rows, rows) << c.label;
    EXPECT_EQ(y.cols, c.out_cols) << c.label;
    expect_near_elements(y, c.expected, kPathTolerance<T>, c.label);
  }
}

// Column 0 has the knots 0, 1, 2, 3 and column 1 has 10, 20, 30, 40. In the second row, 12 gives
// (12 - 10) / 10 = 0.2 for the first function of column 1; in the last row, 39 gives (40 - 39) /
// 10 = 0.1 for the second.
TYPED_TEST(SplineTransformerTest, KnotMatrixAndFlatKnotsAgree) {
  using T = TypeParam;
  const std::vector<double> knots = {0, 10, 1, 20, 2, 30, 3, 40};
  const std::vector<double> x = {1.5, 25, 0.5, 12, 2.5, 39};
  const Attrs degree = {{"degree", int_attr(1)}};
  ValueStore as_matrix;
  ValueStore as_flat;
  ASSERT_TRUE(spline<T>(as_matrix, {4, 2, knots}, degree, 2, x).ok());
  ASSERT_TRUE(spline<T>(as_flat, {1, 8, knots}, degree, 2, x).ok());
  const std::vector<double> expected = {0.5, 0.5, 0.5, 0.5, 0.5, 0, 0.2, 0, 0, 0.5, 0, 0.1};
  expect_near_elements(as_matrix.values.at("y"), expected, kPathTolerance<T>, "[K, 2]");
  // The two layouts are compared without a tolerance: they describe the same knots, so the results
  // must be identical.
  expect_elements(as_flat.values.at("y"), elements_of(as_matrix.values.at("y")), "flat");
}

// A knot gap equal to the single-precision threshold (1e-10 rounds to 1.00000001e-10) drops its
// term in single precision, where the threshold is that same value, but not in double precision.
TEST(SplineTransformer, ThresholdIsRoundedToThePathsPrecision) {
  const float gap = 1e-10f;
  for (bool f64 : {false, true}) {
    ValueStore store;
    Attrs attrs = {{"degree", int_attr(1)}};
    // The knots are FLOAT32 in both passes. Only the type of x changes, and that is what selects
    // the precision.
    add_parameter<float>(store, attrs, "knots", 3, 1, {0, gap, 1});
    // Halfway through the gap the rising term is x / gap = 0.5 when it is kept. When it is
    // dropped, the single output is 0.
    const double x = static_cast<double>(gap) / 2;
    store.values["x"] = f64 ? matrix_of<double>(1, 1, {x}) : matrix_of<float>(1, 1, {x});
    ASSERT_TRUE(run_feature(store, 1, "SplineTransformer", {"x"}, attrs).ok());
    EXPECT_NEAR(store.values.at("y").get(0, 0), f64 ? 0.5 : 0.0, 1e-7) << f64;
  }
}

// A negative width is refused, while width 0 is not. Two knots of degree 2 give 2 - 2 - 1 = -1,
// and two knots of degree 1 without bias give 2 - 1 - 1 - 1 = -1. A NaN degree converts to the
// smallest int32 and is reported as that number.
TYPED_TEST(SplineTransformerTest, RefusesDegreesAndWidthsItCannotEvaluate) {
  using T = TypeParam;
  const Knots two{2, 1, {0, 1}};
  struct Case {
    Attrs attrs;
    Knots knots;
    std::string message;
  } cases[] = {
      {{{"degree", int_attr(-1)}}, two, "zyvo.feature/SplineTransformer: degree -1 is below 0"},
      {{{"degree", float_attr(std::nan(""))}},
       two,
       "zyvo.feature/SplineTransformer: degree -2147483648 is below 0"},
      {{{"degree", int_attr(2)}},
       two,
       "zyvo.feature/SplineTransformer: 2 knots per column are too few for degree 2"},
      {{{"degree", int_attr(1)}, {"include_bias", bool_attr(false)}},
       two,
       "zyvo.feature/SplineTransformer: 2 knots per column are too few for degree 1 without "
       "the bias function"},
      // A [3, 1] tensor over two columns holds one knot per column.
      {{{"degree", int_attr(0)}},
       {3, 1, {0, 1, 2}},
       "zyvo.feature/SplineTransformer: 1 knots per column are too few for degree 0 without "
       "the bias function"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    Attrs attrs = c.attrs;
    // Three knot rows mark the one case that runs over two input columns.
    const int cols = c.knots.rows == 3 ? 2 : 1;
    // With the bias function, one knot of degree 0 would give 1 - 0 - 1 = 0 columns, which is
    // accepted. Removing it takes the width to -1.
    if (cols == 2) attrs["include_bias"] = bool_attr(false);
    const Status s = spline<T>(store, c.knots, attrs, cols, std::vector<double>(cols, 0.5));
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.message;
    // A refusal must leave no partial output behind.
    EXPECT_EQ(store.values.count("y"), 0u) << c.message;
  }
}

// Without a knots attribute the operator succeeds and passes x through, NaN included, in the
// element type of x.
TYPED_TEST(SplineTransformerTest, WithoutKnotsXIsCopied) {
  using T = TypeParam;
  ValueStore store;
  store.values["x"] = matrix_of<T>(2, 2, {1.5, -2, kNaN, 7});
  ASSERT_TRUE(run_feature(store, 2, "SplineTransformer", {"x"}, {}).ok());
  const Tensor& y = store.values.at("y");
  EXPECT_EQ(y.dtype, kPathType<T>);
  expect_elements(y, {1.5, -2, kNaN, 7}, "copy");
}

}  // namespace
}  // namespace spline_transformer_test
}  // namespace zyvo::rt::impl
