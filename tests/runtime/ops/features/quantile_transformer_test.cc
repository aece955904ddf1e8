// The quantile transformer through the registry, on the FLOAT32 and the FLOAT64 path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"

namespace zyvo::rt::impl {
namespace quantile_transformer_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

// Checks how the quantile transformer maps values to levels by interpolating between reference
// points, and how it turns those levels into normal scores on request. The transform helper covers
// runs expected to succeed: it stores both tables and the input, runs the operator and hands back
// "y". Tests of missing or misfitting tables build their stores directly, because they need a
// table left out, a chosen shape or a failing status. In these tables "quantiles" holds the levels
// shared by the columns and "references" holds the points of one column after another.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
class QuantileTransformerTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(QuantileTransformerTest, Precisions);

// Runs one column of values through the uniform output.
template <typename T>
Tensor transform(const std::vector<double>& quantiles, const std::vector<double>& references,
                 int cols, const std::vector<double>& x, Attrs attrs = {}) {
  ValueStore store;
  // The attributes arrive by value, so adding the two tables changes this call's copy only and a
  // caller can reuse one attribute set, as the normal-output tests do.
  add_parameter<T>(store, attrs, "quantiles", 1, static_cast<int>(quantiles.size()), quantiles);
  add_parameter<T>(store, attrs, "references", 1, static_cast<int>(references.size()), references);
  // The values are read row by row, so their count must be a multiple of the width: four values
  // over two columns make two rows.
  const int rows = static_cast<int>(x.size()) / cols;
  store.values["x"] = matrix_of<T>(rows, cols, x);
  const Status s = run_feature(store, rows, "QuantileTransformer", {"x"}, attrs);
  // The ASSERT macros return without a value, which a function returning a Tensor cannot do, so a
  // failure is only recorded here and execution continues to the lookup below.
  EXPECT_TRUE(s.ok()) << s.message();
  return std::move(store.values.at("y"));
}

TYPED_TEST(QuantileTransformerTest, UniformLevels) {
  using T = TypeParam;
  // 5 / (10 + 1e-12) x 0.5; in single precision 1e-12 vanishes against 10.
  const double five = std::is_same_v<T, double> ? 0.249999999999975 : 0.25;
  struct Case {
    const char* label;
    std::vector<double> quantiles;
    // The number of levels sets how many points each column takes. With three levels, 0, 10, 20,
    // 100, 200, 300 gives column 0 the first three points and column 1 the rest; with only 0, 10,
    // 20, 100, column 1 has one point of its three and its 7 is left as it was.
    std::vector<double> references;
    int cols;
    std::vector<double> x;
    std::vector<double> expected;
  } cases[] = {
      {"one column",
       {0, 0.5, 1},
       {0, 10, 20},
       1,
       {-1, 0, 5, 10, 20, 25, kNaN},
       {0, 0, five, 0.5, 1, 1, kNaN}},
      {"ties land on the last equal point", {0, 0.2, 0.4, 1}, {0, 5, 5, 10}, 1, {5}, {0.4}},
      {"levels outside [0, 1] are clipped", {-0.5, 1.2}, {0, 10}, 1, {-1, 10}, {0, 1}},
      {"a single level", {0.3}, {4}, 1, {-100, 4, 100, kNaN}, {0.3, 0.3, 0.3, kNaN}},
      {"two columns use their own references",
       {0, 0.5, 1},
       {0, 10, 20, 100, 200, 300},
       2,
       {20, 300, -5, 50},
       {1, 1, 0, 0}},
      {"references shorter than the width leave the later columns",
       {0, 0.5, 1},
       {0, 10, 20, 100},
       2,
       {20, 7},
       {1, 7}},
  };
  for (const Case& c : cases) {
    const Tensor y = transform<T>(c.quantiles, c.references, c.cols, c.x);
    EXPECT_EQ(y.dtype, kPathType<T>) << c.label;
    expect_near_elements(y, c.expected, kPathTolerance<T>, c.label);
  }
}

TYPED_TEST(QuantileTransformerTest, MissingTablesStoreXUnchanged) {
  using T = TypeParam;
  // One table is present in each pass and the other absent, so neither alone may change the input.
  // The comparison takes no tolerance argument, unlike the interpolation cases.
  for (const char* present : {"quantiles", "references"}) {
    ValueStore store;
    Attrs attrs;
    add_parameter<T>(store, attrs, present, 1, 3, {0, 10, 20});
    store.values["x"] = matrix_of<T>(1, 2, {5, -7});
    ASSERT_TRUE(run_feature(store, 1, "QuantileTransformer", {"x"}, attrs).ok());
    expect_elements(store.values.at("y"), {5, -7}, present);
  }
  // A quantiles tensor without elements is a missing one.
  ValueStore store;
  Attrs attrs;
  add_parameter<T>(store, attrs, "quantiles", 0, 0, {});
  add_parameter<T>(store, attrs, "references", 1, 1, {0});
  store.values["x"] = matrix_of<T>(1, 1, {5});
  ASSERT_TRUE(run_feature(store, 1, "QuantileTransformer", {"x"}, attrs).ok());
  expect_elements(store.values.at("y"), {5}, "empty quantiles");
}

// References that hold fewer points than one column needs fit no column: the run fails, naming
// both tables' shapes, and stores nothing; the same tables at load refuse the model.
TYPED_TEST(QuantileTransformerTest, ReferencesThatFitNoColumnFailTheRun) {
  using T = TypeParam;
  // At least one whole column of points must fit. Six levels against three reference values fit
  // none, which is an error, whereas a table that covers the first column merely leaves later
  // columns alone.
  struct Case {
    const char* label;
    // Shapes are kept apart from the values because the message prints them: the same six levels
    // could be 3 x 2 or 1 x 6.
    int q_rows, q_cols;
    std::vector<double> quantiles;
    int r_rows, r_cols;
    std::vector<double> references;
    std::string message;
  } cases[] = {
      {"scikit-learn's arrays under each other's names",
       3,
       2,
       {0, 10, 1, 20, 2, 30},
       1,
       3,
       {0, 0.5, 1},
       "zyvo.feature/QuantileTransformer: references (1 x 3) holds 3 values, fewer than the 6 "
       "points of one column: quantiles (3 x 2) holds the 6 levels every column shares "
       "(scikit-learn's references_), references 6 points for each column, column after column "
       "(scikit-learn's quantiles_ transposed)"},
      {"no references at all",
       1,
       2,
       {0, 1},
       0,
       0,
       {},
       "zyvo.feature/QuantileTransformer: references (0 x 0) holds 0 values, fewer than the 2 "
       "points of one column: quantiles (1 x 2) holds the 2 levels every column shares "
       "(scikit-learn's references_), references 2 points for each column, column after column "
       "(scikit-learn's quantiles_ transposed)"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    Attrs attrs;
    add_parameter<T>(store, attrs, "quantiles", c.q_rows, c.q_cols, c.quantiles);
    add_parameter<T>(store, attrs, "references", c.r_rows, c.r_cols, c.references);
    store.values["x"] = matrix_of<T>(4, 2, {0, 10, 0.5, 15, 1, 20, 1.5, 25});
    const Status s = run_feature(store, 4, "QuantileTransformer", {"x"}, attrs);
    EXPECT_EQ(s.code(), ErrorCode::INVALID_ARGUMENT) << c.label;
    EXPECT_EQ(s.message(), c.message) << c.label;
    EXPECT_FALSE(store.has("y")) << c.label;
  }
}

// With one level and one reference point any number maps to that level, so the input 3 plays no
// part and the cases test the step from level to normal score alone. Levels 0 and 1 give finite
// scores, which shows they are clamped first.
TEST(QuantileTransformer, NormalOutputInDoublePrecision) {
  const Attrs normal = {{"output_distribution", string_attr("normal")}};
  struct Case {
    // The expected scores are those of an approximation: the exact normal quantile at 0.975 is
    // about 1.95996, which a tolerance of 1e-5 around 1.96039 would reject, and level 0.5 gives
    // -1.01e-7 instead of 0.
    double level;
    double expected;
    double tolerance;
  } cases[] = {
      {0.5, -1.01e-7, 1e-9}, {0.975, 1.96039, 1e-5}, {0.025, -1.96039, 1e-5},
      {0.0, -5.19908, 1e-5}, {1.0, 5.19908, 1e-5},
  };
  for (const Case& c : cases) {
    const Tensor y = transform<double>({c.level}, {0}, 1, {3}, normal);
    EXPECT_NEAR(y.get(0, 0), c.expected, c.tolerance) << c.level;
  }
  // NaN must survive both steps; it may not take the single level as ordinary inputs do.
  const Tensor nan = transform<double>({0.5}, {0}, 1, {kNaN}, normal);
  EXPECT_TRUE(std::isnan(nan.get(0, 0)));
  // Lower and upper tails are mirror images.
  EXPECT_EQ(transform<double>({0.1}, {0}, 1, {3}, normal).get(0, 0),
            -transform<double>({0.9}, {0}, 1, {3}, normal).get(0, 0));
}

TEST(QuantileTransformer, NormalOutputInSinglePrecision) {
  const Attrs normal = {{"output_distribution", string_attr("normal")}};
  const Tensor mid = transform<float>({0.975}, {0}, 1, {3}, normal);
  EXPECT_EQ(mid.dtype, DataType::FLOAT32);
  EXPECT_NEAR(mid.get(0, 0), 1.96039, 1e-4);
  // The single-precision clamp bounds 1e-7 and 0.99999988 meet the same tail from both sides.
  const double low = transform<float>({0.0}, {0}, 1, {3}, normal).get(0, 0);
  // The two ends must agree exactly apart from sign, while their size is only held between 5 and
  // 5.2.
  const double high = transform<float>({1.0}, {0}, 1, {3}, normal).get(0, 0);
  EXPECT_EQ(low, -high);
  EXPECT_LT(low, -5.0);
  EXPECT_GT(low, -5.2);
}

// The attribute's spelling is case-sensitive. The level 0.975 comes back exactly, where the normal
// output would give about 1.96039.
TEST(QuantileTransformer, CapitalisedNormalIsUniform) {
  const Tensor y =
      transform<double>({0.975}, {0}, 1, {3}, {{"output_distribution", string_attr("Normal")}});
  EXPECT_EQ(y.get(0, 0), 0.975);
}

}  // namespace
}  // namespace quantile_transformer_test
}  // namespace zyvo::rt::impl
