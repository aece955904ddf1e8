// Scalers and normalizer through the registry, on the FLOAT32 and the FLOAT64 path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/kernel_twins.h"

namespace zyvo::rt::impl {
namespace scalers_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

// Checks the column scalers and the row normalizer in two ways. A table of small cases pins the
// arithmetic and the handling of absent, short, zero and NaN parameters, comparing within the
// tolerance of the element type. Generated rows then hold the normalizer bit for bit to a plain
// scalar definition kept here, which performs its additions and multiplications in a fixed order
// because rounding depends on it. Both go through a ValueStore that must hold the input and any
// parameters before the operator runs.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A parameter tensor to be stored as a single row under the given attribute name; an empty list
// still adds a tensor, one without elements, which the operator treats as missing.
struct Param {
  std::string attr;
  std::vector<double> values;
};

// One operator run. Input and expected output are listed row by row, and the row count is derived
// from the input's length and the width, so the length must be a multiple of it.
struct Case {
  const char* label;
  const char* op;
  std::vector<Param> params;
  Attrs scalars;
  int cols;
  std::vector<double> x;
  std::vector<double> expected;
};

template <typename T>
class ScalersTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ScalersTest, Precisions);

TYPED_TEST(ScalersTest, TransformEachColumnOrRow) {
  using T = TypeParam;
  // Computed as the normalizer does it, by multiplying with the reciprocal in T: the row -3, 2 has
  // maximum norm 3, so its second cell is 2 x (1/3), which can round differently from 2/3.
  const double third = static_cast<double>(T(2) * (T(1) / T(3)));
  // The row 1, -3 has squares summing to 10. The name "L1" does not match "l1" and falls back to
  // this l2 norm; a real l1 norm would be 4.
  const double inv_sqrt10 = static_cast<double>(T(1) / std::sqrt(T(10)));
  // Each parameter acts on its own where present. In the min-max case with only data_min = 1 and
  // the range 10 to 12, column 0 gives (5 - 1) x 2 + 10 = 18, and column 1, past the end of
  // data_min, gives 1 x 2 + 10 = 12.
  const Case cases[] = {
      {"standard: column 1 only centred",
       "StandardScaler",
       {{"mean", {1, 2}}, {"scale", {2, 0}}},
       {},
       2,
       {3, 5},
       {1, 3}},
      {"standard: NaN scale", "StandardScaler", {{"scale", {kNaN, 2}}}, {}, 2, {3, 5}, {kNaN, 2.5}},
      {"standard: no parameters", "StandardScaler", {}, {}, 2, {3, 5}, {3, 5}},
      {"standard: empty mean is missing", "StandardScaler", {{"mean", {}}}, {}, 2, {3, 5}, {3, 5}},
      {"standard: a short mean skips the columns past its end",
       "StandardScaler",
       {{"mean", {1}}, {"scale", {2}}},
       {},
       2,
       {3, 5},
       {1, 5}},
      {"robust: centre in place of mean",
       "RobustScaler",
       {{"center", {1, 2}}, {"scale", {2, 0}}},
       {},
       2,
       {3, 5},
       {1, 3}},
      {"robust: mean is not its parameter",
       "RobustScaler",
       {{"mean", {1, 2}}},
       {},
       2,
       {3, 5},
       {3, 5}},
      {"max-abs: zero scale leaves the column",
       "MaxAbsScaler",
       {{"scale", {0, 4}}},
       {},
       2,
       {3, 5},
       {3, 1.25}},
      {"max-abs: no scale", "MaxAbsScaler", {}, {}, 2, {3, -5}, {3, -5}},
      // The divisor is the value given as data_max (4), not data_max - data_min.
      {"min-max: divides by data_max",
       "MinMaxScaler",
       {{"data_min", {1}}, {"data_max", {4}}},
       {},
       1,
       {5, 1},
       {1, 0}},
      {"min-max: zero data_max only shifts",
       "MinMaxScaler",
       {{"data_min", {1}}, {"data_max", {0}}},
       {},
       1,
       {5},
       {4}},
      {"min-max: integer feature_range_min ignored",
       "MinMaxScaler",
       {{"data_min", {1}}, {"data_max", {4}}},
       {{"feature_range_min", int_attr(2)}},
       1,
       {5, 1},
       {1, 0}},
      {"min-max: float feature range",
       "MinMaxScaler",
       {{"data_min", {1}}, {"data_max", {4}}},
       {{"feature_range_min", float_attr(2.0)}, {"feature_range_max", float_attr(3.0)}},
       1,
       {5, 1},
       {3, 2}},
      {"min-max: the range applies past a short parameter",
       "MinMaxScaler",
       {{"data_min", {1}}},
       {{"feature_range_min", float_attr(10.0)}, {"feature_range_max", float_attr(12.0)}},
       2,
       {5, 1},
       {18, 12}},
      {"min-max: nothing given", "MinMaxScaler", {}, {}, 2, {5, -1}, {5, -1}},
      {"normalizer max", "Normalizer", {}, {{"norm", string_attr("max")}}, 2, {-3, 2}, {-1, third}},
      {"normalizer max skips NaN",
       "Normalizer",
       {},
       {{"norm", string_attr("max")}},
       2,
       {kNaN, 2},
       {kNaN, 1}},
      {"normalizer l1", "Normalizer", {}, {{"norm", string_attr("l1")}}, 2, {1, -3}, {0.25, -0.75}},
      {"normalizer l2", "Normalizer", {}, {{"norm", string_attr("l2")}}, 2, {3, 4}, {0.6, 0.8}},
      {"normalizer default l2", "Normalizer", {}, {}, 2, {3, 4}, {0.6, 0.8}},
      {"normalizer zero row", "Normalizer", {}, {}, 2, {0, 0}, {0, 0}},
      {"normalizer norm 1e-13",
       "Normalizer",
       {},
       {{"norm", string_attr("l1")}},
       2,
       {1e-13, 0},
       {1e-13, 0}},
      {"normalizer L1 is l2",
       "Normalizer",
       {},
       {{"norm", string_attr("L1")}},
       2,
       {1, -3},
       {inv_sqrt10, -3 * inv_sqrt10}},
      {"normalizer empty norm is l2",
       "Normalizer",
       {},
       {{"norm", string_attr("")}},
       2,
       {3, 4},
       {0.6, 0.8}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    Attrs attrs = c.scalars;
    for (const Param& p : c.params) {
      add_parameter<T>(store, attrs, p.attr, 1, static_cast<int>(p.values.size()), p.values);
    }
    const int rows = static_cast<int>(c.x.size()) / c.cols;
    store.values["x"] = matrix_of<T>(rows, c.cols, c.x);
    const Status s = run_feature(store, rows, c.op, {"x"}, attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, kPathType<T>) << c.label;
    EXPECT_EQ(y.rows, rows) << c.label;
    EXPECT_EQ(y.cols, c.cols) << c.label;
    std::vector<double> expected;
    // Expected values are rounded to T first, so a decimal such as 0.6 is compared as the nearest
    // value the path can hold.
    for (double v : c.expected) expected.push_back(static_cast<double>(static_cast<T>(v)));
    expect_near_elements(y, expected, kPathTolerance<T>, c.label);
  }
}

// Single precision shows in the result: the FLOAT32 path neither reads nor computes in double.
TEST(Scalers, FloatPathComputesInSinglePrecision) {
  ValueStore store;
  Attrs attrs;
  add_parameter<float>(store, attrs, "scale", 1, 1, {3});
  store.values["x"] = matrix_of<float>(1, 1, {1});
  // The same value in double selects the other path. Both runs share the float scale tensor, whose
  // 3 is exact in either precision, so any difference comes from the division.
  store.values["x64"] = matrix_of<double>(1, 1, {1});
  ASSERT_TRUE(run_feature(store, 1, "MaxAbsScaler", {"x"}, attrs, "y32").ok());
  ASSERT_TRUE(run_feature(store, 1, "MaxAbsScaler", {"x64"}, attrs, "y64").ok());
  // A third rounded to float and then widened is not the double nearest to a third, so these exact
  // comparisons tell the two precisions apart.
  EXPECT_EQ(store.values.at("y32").get(0, 0), static_cast<double>(1.0f / 3.0f));
  EXPECT_EQ(store.values.at("y64").get(0, 0), 1.0 / 3.0);
}

// The normalizer's definition: the norm over every cell of the row in column order, then every
// cell times the norm's reciprocal, unless the norm is not above 1e-12.
template <typename T>
std::vector<T> normalized_by_definition(const std::vector<T>& x, int rows, int cols,
                                        const std::string& norm) {
  std::vector<T> out = x;
  for (int i = 0; i < rows; ++i) {
    T* row = out.data() + static_cast<size_t>(i) * cols;
    // The norm accumulates in T; summing in double and rounding at the end could change the last
    // bits.
    T n = 0;
    for (int j = 0; j < cols; ++j) {
      if (norm == "l1") {
        n += std::fabs(row[j]);
      } else if (norm == "max") {
        // A comparison with NaN is false, so NaN cells never become the maximum: NaN, 2 has norm 2
        // and yields NaN, 1.
        n = std::fabs(row[j]) > n ? std::fabs(row[j]) : n;
      } else {
        // Any name other than "l1" and "max" lands here, but the square root below is taken for
        // "l2" alone, so callers must pass one of the three exact names.
        n += row[j] * row[j];
      }
    }
    if (norm == "l2") n = std::sqrt(n);
    // Written as a negation so that a NaN norm, which an l1 or l2 sum over a NaN cell gives, also
    // leaves the row untouched.
    if (!(n > static_cast<T>(1e-12))) continue;
    // One reciprocal per row, then multiplications: dividing each cell by the norm could differ in
    // the last bit. An infinite norm gives reciprocal 0, which turns finite cells into zeros and
    // infinite ones into NaN.
    const T r = T(1) / n;
    for (int j = 0; j < cols; ++j) row[j] *= r;
  }
  return out;
}

// Over generated rows, mostly zero (a TF-IDF's) or full, with zeros of both signs, NaN, the
// infinities and denormals among them: the normalizer gives the definition's bits for every
// norm, on an input it reads in place and on one it forms itself.
TYPED_TEST(ScalersTest, TheNormalizerGivesTheBitsOfItsDefinitionOnGeneratedRows) {
  using T = TypeParam;
  std::mt19937 rng(17);
  const std::vector<T> edges = ::zyvo::rt::testing::edge_values<T>();
  for (const int cols : {1, 7, 64, 301}) {
    for (const int density : {0, 2, 40, 100}) {  // percent of the cells set
      constexpr int kRows = 12;
      std::vector<T> x(static_cast<size_t>(kRows) * cols, T(0));
      for (size_t k = 0; k < x.size(); ++k) {
        // Density 0 skips every cell and leaves rows of zeros, while density 100 skips none.
        if (static_cast<int>(rng() % 100) >= density) continue;
        // About one set cell in nine takes an edge value; the others are hundredths from -10 to
        // 10.
        x[k] = rng() % 9 == 0 ? edges[rng() % edges.size()]
                              : static_cast<T>(static_cast<double>(rng() % 2001) / 100.0 - 10.0);
      }
      // A negative zero is present even at density 0, where the norm is 0 and the row must come
      // back unchanged, sign included.
      x[0] = -T(0);
      for (const char* norm : {"l1", "l2", "max"}) {
        const std::vector<T> expected = normalized_by_definition(x, kRows, cols, norm);
        const std::string label =
            std::to_string(cols) + " columns, " + std::to_string(density) + "% set, " + norm;
        ValueStore store;
        store.values["x"] = raw_tensor<T>(kPathType<T>, kRows, cols, x);
        // A store input (written into a fresh tensor), and two of them side by side (a
        // concatenation the operator owns and scales in place).
        ASSERT_TRUE(run_feature(store, kRows, "Normalizer", {"x"}, {{"norm", string_attr(norm)}},
                                "in_place")
                        .ok());
        const auto* got = static_cast<const T*>(store.values.at("in_place").data());
        for (size_t k = 0; k < x.size(); ++k) {
          ASSERT_TRUE(::zyvo::rt::testing::same_bits_or_nan(got[k], expected[k]))
              << label << ": cell " << k << " " << got[k] << " against " << expected[k];
        }
        if constexpr (std::is_same_v<T, float>) {
          store.values["x2"] = raw_tensor<T>(kPathType<T>, kRows, cols, x);
          ASSERT_TRUE(run_feature(store, kRows, "Normalizer", {"x", "x2"},
                                  {{"norm", string_attr(norm)}}, "joined")
                          .ok());
          const auto* joined = static_cast<const T*>(store.values.at("joined").data());
          // The expected input for the joined run: each row appears twice side by side, giving
          // rows of twice the width.
          const std::vector<T> side_by_side = [&] {
            std::vector<T> both;
            for (int i = 0; i < kRows; ++i) {
              for (int copy = 0; copy < 2; ++copy) {
                both.insert(both.end(), x.begin() + static_cast<ptrdiff_t>(i) * cols,
                            x.begin() + static_cast<ptrdiff_t>(i + 1) * cols);
              }
            }
            // The norm has to span both copies, so the definition runs on the joined rows. For l2,
            // a row 3, 4 becomes 3, 4, 3, 4 with norm sqrt(50); joining two separately normalized
            // halves would have used 5.
            return normalized_by_definition(both, kRows, 2 * cols, norm);
          }();
          for (size_t k = 0; k < side_by_side.size(); ++k) {
            ASSERT_TRUE(::zyvo::rt::testing::same_bits_or_nan(joined[k], side_by_side[k]))
                << label << ", two inputs: cell " << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace scalers_test
}  // namespace zyvo::rt::impl
