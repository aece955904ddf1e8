// The seven linear decompositions through the registry: projections, centring, whitening, the
// post-processing of NMF and LatentDirichletAllocation, copying X without components, and the
// refusals that keep reads inside the tensors given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace decompositions_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs small matrices through the decomposition operators and compares the results with values
// that can be worked out by hand. Parameters are written as plain lists, stored as
// single-precision tensors and tied to the operator through its attributes. One test covers the
// arithmetic, one the type and layout of what is stored, and one the shape mismatches that must be
// refused with nothing written.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// attr names the operator's attribute, and values are row-major: each row of "components" produces
// one output column.
struct Param {
  std::string attr;
  int rows;
  int cols;
  std::vector<double> values;
};

// cols is the width of x; the number of rows follows from the length of x, which must be a
// multiple of cols.
struct Case {
  const char* label;
  const char* op;
  std::vector<Param> params;
  int cols;
  std::vector<double> x;
  int out_cols;
  std::vector<double> expected;
};

// Projecting with the identity leaves X unchanged, so whatever differs in the output comes from
// the operator's post-processing.
const std::vector<Param> kIdentity2 = {{"components", 2, 2, {1, 0, 0, 1}}};

void add_params(ValueStore& store, Attrs& attrs, const std::vector<Param>& params) {
  for (const Param& p : params)
    add_parameter<float>(store, attrs, p.attr, p.rows, p.cols, p.values);
}

TEST(Decompositions, ProjectEachRow) {
  // The exponential is taken in single precision, where exp(-1000) underflows to 0; in double
  // precision it does so too, but the float overload mirrors the result's type.
  const double e1000 = static_cast<double>(std::exp(-1000.0f));
  // Worked through: with whitening, FastICA takes (3, 5) less the mean (1, 1), giving (2, 4),
  // whitens it to (2, 8) and sums to 10; without the mean it is 3 + 10 = 13. SparsePCA turns (3,
  // 5) less (1, 2) into 2 x 2 - 3 = 1. NMF gets 1 - 3 = -2 and 1 + 3 = 4, and the negative one
  // becomes 0. TruncatedSVD gives 8, where subtracting the mean would give 5.
  const Case cases[] = {
      {"PCA with mean",
       "PCA",
       {{"mean", 1, 2, {1, 2}}, {"components", 2, 2, {1, 0, 0, 1}}},
       2,
       {3, 5},
       2,
       {2, 3}},
      {"PCA without mean", "PCA", kIdentity2, 2, {3, 5}, 2, {3, 5}},
      {"FactorAnalysis is PCA",
       "FactorAnalysis",
       {{"mean", 1, 2, {1, 2}}, {"components", 2, 2, {1, 0, 0, 1}}},
       2,
       {3, 5},
       2,
       {2, 3}},
      {"SparsePCA is PCA",
       "SparsePCA",
       {{"mean", 1, 2, {1, 2}}, {"components", 1, 2, {2, -1}}},
       2,
       {3, 5, 1, 2},
       1,
       {1, 0}},
      {"TruncatedSVD ignores a mean",
       "TruncatedSVD",
       {{"mean", 1, 2, {1, 2}}, {"components", 1, 2, {1, 1}}},
       2,
       {3, 5},
       1,
       {8}},
      {"NMF clamps at zero", "NMF", {{"components", 2, 2, {1, -1, 1, 1}}}, 2, {1, 3}, 2, {0, 4}},
      {"NMF turns NaN into +0",
       "NMF",
       {{"components", 2, 2, {1, -1, 1, 1}}},
       2,
       {kNaN, 1},
       2,
       {0, 0}},
      {"LDA of equal values", "LatentDirichletAllocation", kIdentity2, 2, {0, 0}, 2, {0.5, 0.5}},
      {"LDA of a dominant value",
       "LatentDirichletAllocation",
       kIdentity2,
       2,
       {1000, 0},
       2,
       {1, e1000}},
      {"LDA with a NaN first element",
       "LatentDirichletAllocation",
       kIdentity2,
       2,
       {kNaN, 0},
       2,
       {kNaN, kNaN}},
      {"LDA passes over a later NaN for the maximum",
       "LatentDirichletAllocation",
       {{"components", 2, 2, {1, 0, kInf, 0}}},  // 0 x inf makes the second value NaN
       2,
       {0, 1},
       2,
       {1, kNaN}},
      {"FastICA with whitening and mean",
       "FastICA",
       {{"mean", 1, 2, {1, 1}}, {"whitening", 2, 2, {1, 0, 0, 2}}, {"components", 1, 2, {1, 1}}},
       2,
       {3, 5},
       1,
       {10}},
      {"FastICA with whitening, no mean",
       "FastICA",
       {{"whitening", 2, 2, {1, 0, 0, 2}}, {"components", 1, 2, {1, 1}}},
       2,
       {3, 5},
       1,
       {13}},
      {"FastICA components narrower than the whitening",
       "FastICA",
       {{"whitening", 2, 2, {1, 0, 0, 2}}, {"components", 2, 1, {1, 3}}},
       2,
       {3, 5},
       2,
       {3, 9}},
      {"FastICA without whitening ignores the mean",
       "FastICA",
       {{"mean", 1, 2, {1, 2}}, {"components", 1, 2, {1, 1}}},
       2,
       {3, 5},
       1,
       {8}},
      {"three components over two columns",
       "PCA",
       {{"components", 3, 2, {1, 0, 0, 1, 1, 1}}},
       2,
       {3, 5},
       3,
       {3, 5, 8}},
      {"a wider X uses its first columns",
       "TruncatedSVD",
       {{"components", 1, 2, {1, 1}}},
       3,
       {3, 5, 100},
       1,
       {8}},
      {"no components copies X", "NMF", {{"mean", 1, 2, {1, 2}}}, 2, {-3, 5}, 2, {-3, 5}},
      {"components without rows give no columns",
       "PCA",
       {{"components", 0, 2, {}}},
       2,
       {3, 5},
       0,
       {}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    Attrs attrs;
    add_params(store, attrs, c.params);
    const int rows = static_cast<int>(c.x.size()) / c.cols;
    store.values["x"] = matrix_of<float>(rows, c.cols, c.x);
    const Status s = run_feature(store, rows, c.op, {"x"}, attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(y.rows, rows) << c.label;
    EXPECT_EQ(y.cols, c.out_cols) << c.label;
    expect_elements(y, c.expected, c.label);
    const std::vector<double> actual = elements_of(y);
    // The second bound keeps the loop inside the expected list when the output has the wrong size,
    // which was already reported above.
    for (size_t i = 0; i < actual.size() && i < c.expected.size(); ++i) {
      // -0 equals +0 in a comparison of values, so the sign bit is checked separately. This is
      // what holds NMF to a positive zero when its input is NaN.
      if (c.expected[i] == 0) {
        EXPECT_EQ(std::signbit(actual[i]), std::signbit(c.expected[i])) << c.label << " " << i;
      }
    }
  }
}

TEST(Decompositions, LayoutAndPrecisionOfTheResult) {
  ValueStore store;
  Attrs attrs;
  add_params(store, attrs, {{"components", 1, 2, {1, 1}}});
  store.values["x"] = matrix_of<float>(1, 2, {3, 5});
  store.values["x64"] = matrix_of<double>(1, 2, {3, 5});
  store.values["a"] = matrix_of<float>(1, 1, {3});
  store.values["b"] = matrix_of<double>(1, 1, {5});

  ASSERT_TRUE(run_feature(store, 1, "TruncatedSVD", {"x"}, attrs, "one").ok());
  // A single value is stored with the SCALAR layout even though it comes from a matrix product.
  EXPECT_EQ(store.values.at("one").layout, TensorLayout::SCALAR);
  EXPECT_EQ(store.values.at("one").get(0, 0), 8);

  // A FLOAT64 X is projected through its single-precision reading.
  ASSERT_TRUE(run_feature(store, 1, "PCA", {"x64"}, attrs, "from64").ok());
  EXPECT_EQ(store.values.at("from64").dtype, DataType::FLOAT32);
  EXPECT_EQ(store.values.at("from64").get(0, 0), 8);

  // Two inputs are concatenated before projecting.
  Attrs wide;
  // Unequal weights make the order of the inputs visible: 3 x 1 + 5 x 10 = 53, while b before a
  // would give 35. The two inputs also differ in precision.
  add_params(store, wide, {{"components", 1, 2, {1, 10}}});
  ASSERT_TRUE(run_feature(store, 1, "PCA", {"a", "b"}, wide, "joined").ok());
  EXPECT_EQ(store.values.at("joined").get(0, 0), 53);

  // Without components every operator stores X as it is, FLOAT64 included.
  const char* const ops[] = {
      "PCA",    "FactorAnalysis", "SparsePCA", "TruncatedSVD", "NMF", "LatentDirichletAllocation",
      "FastICA"};
  for (const char* op : ops) {
    // Empty attributes leave out the components, which is what selects the copy. The copy keeps
    // FLOAT64, unlike the projection above, which turns the same input into FLOAT32.
    ASSERT_TRUE(run_feature(store, 1, op, {"x64"}, {}, "copy").ok()) << op;
    const Tensor& copy = store.values.at("copy");
    EXPECT_EQ(copy.dtype, DataType::FLOAT64) << op;
    expect_elements(copy, {3, 5}, op);
  }
}

// X is always one row of two columns here, and each case makes one size disagree with the next
// stage. The expected mean length comes from the width of the components in PCA and from the width
// of the whitening in FastICA. In the last case the whitening has one row and so gives one value,
// too few for components two columns wide.
TEST(Decompositions, RefuseReadsPastWhatTheyWereGiven) {
  const struct {
    const char* label;
    const char* op;
    std::vector<Param> params;
    const char* message;
  } cases[] = {
      {"X narrower than the components",
       "PCA",
       {{"components", 1, 3, {1, 1, 1}}},
       "zyvo.feature/PCA: input has 2 features, model expects 3"},
      {"a shorter mean",
       "PCA",
       {{"mean", 1, 1, {1}}, {"components", 1, 2, {1, 1}}},
       "zyvo.feature/PCA: mean has 1 elements, model expects 2"},
      {"a shorter whitening row",
       "FastICA",
       {{"whitening", 2, 1, {1, 1}}, {"components", 1, 1, {1}}},
       "zyvo.feature/FastICA: whitening rows hold 1 weights, input has 2 features"},
      {"a shorter mean with whitening",
       "FastICA",
       {{"mean", 1, 1, {1}}, {"whitening", 1, 2, {1, 1}}, {"components", 1, 1, {1}}},
       "zyvo.feature/FastICA: mean has 1 elements, model expects 2"},
      {"components wider than the whitening",
       "FastICA",
       {{"whitening", 1, 2, {1, 1}}, {"components", 1, 2, {1, 1}}},
       "zyvo.feature/FastICA: components has 2 columns, whitening gives 1"},
  };
  for (const auto& c : cases) {
    ValueStore store;
    Attrs attrs;
    add_params(store, attrs, c.params);
    store.values["x"] = matrix_of<float>(1, 2, {3, 5});
    const Status s = run_feature(store, 1, c.op, {"x"}, attrs);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.label;
    // The sizes must be checked before the result is stored, so a refused call leaves no "y"
    // behind.
    EXPECT_EQ(store.values.count("y"), 0u) << c.label;
  }
}

}  // namespace
}  // namespace decompositions_test
}  // namespace zyvo::rt::impl
