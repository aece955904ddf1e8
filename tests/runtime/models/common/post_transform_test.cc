/*
 * Compares the in-place score transforms and the tree aggregation scaling with independently
 * computed results. Elementwise kinds are held against long double formulas within a tolerance,
 * while probit must also match, bit for bit, a second implementation that runs in the tested
 * precision. Row-wise kinds use small blocks with known results. Further tests cover empty blocks,
 * the mapping from file values to the runtime enum, and the factor that each aggregation kind
 * applies.
 */
#include "runtime/models/common/post_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/models/tree/aggregation_scale.h"
#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {
namespace post_transform_test {
namespace {

using Long = long double;

Long sigmoid_ref(Long x) { return 1.0L / (1.0L + std::exp(-x)); }

// Abramowitz and Stegun 26.2.23 in long double on the clamped probability of precision T.
template <typename T>
Long probit_ref(T p) {
  // The limits are rounded to T before anything is widened, so the reference clamps at the same
  // value as code working in T. In float the upper limit becomes 1 - 2^-23.
  const T high = static_cast<T>(0.9999999);
  const T low = static_cast<T>(1e-7);
  // Written as a negated comparison so that NaN, for which each comparison is false, lands on the
  // upper limit. With p >= high a NaN would pass through.
  if (!(p < high)) p = high;
  if (!(p > low)) p = low;
  const bool upper = !(p < T(0.5));
  const T q = upper ? T(1) - p : p;  // exact in T for p >= 0.5
  const Long w = -2.0L * std::log(static_cast<Long>(q));
  const Long t = std::sqrt(w);
  const Long z = t - (2.515517L + 0.802853L * t + 0.010328L * w) /
                         (1.0L + 1.432788L * t + 0.189269L * w + 0.001308L * w * t);
  // The formula yields a value for the tail probability q; the lower half mirrors it with the
  // opposite sign.
  return upper ? z : -z;
}

// The approximation exactly as it is stated, every operation in T and in the order written:
// w = -2 ln q, t = sqrt(w), sign * (t - (2.515517 + 0.802853 t + 0.010328 w) /
// (1 + 1.432788 t + 0.189269 w + 0.001308 w t)).
template <typename T>
T probit_as_stated(T p) {
  // NaN fails the first comparison and takes the upper limit, as in probit_ref. The order matters:
  // testing the lower limit first in this negated form would send NaN to the other tail.
  if (!(p < T(0.9999999))) {
    p = T(0.9999999);
  } else if (!(p > T(1e-7))) {
    p = T(1e-7);
  }
  // 0.5 itself counts as the upper half. q is 0.5 either way, so only the sign of the result
  // depends on this.
  const bool below_half = p < T(0.5);
  const T q = below_half ? p : T(1) - p;
  // w is kept for the terms below and not rebuilt as t * t, which can round differently and would
  // break the bitwise comparison.
  const T w = T(-2) * std::log(q);
  const T t = std::sqrt(w);
  const T numerator = T(2.515517) + T(0.802853) * t + T(0.010328) * w;
  const T denominator = T(1) + T(1.432788) * t + T(0.189269) * w + T(0.001308) * w * t;
  return (below_half ? T(-1) : T(1)) * (t - numerator / denominator);
}

template <typename T>
class PostTransformTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PostTransformTest, Precisions);

TYPED_TEST(PostTransformTest, ElementwiseKindsMatchIndependentFormulas) {
  using T = TypeParam;
  // The bound is absolute for results up to 1 in size and relative above that: exp(3.5) is about
  // 33.1, so it may be off by about 33 times this value.
  const T tolerance = sizeof(T) == 4 ? T(3e-6) : T(1e-13);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    PostTransform kind;
    std::vector<T> inputs;
    std::function<Long(T)> expected;
  };
  // LOGIT shares its inputs and reference with SIGMOID, as both must apply the logistic function.
  // The PROBIT inputs go beyond both ends of (0, 1) and include NaN to reach the clamps.
  const std::vector<Case> cases = {
      {PostTransform::IDENTITY, {-3, 0, 2.5}, [](T x) { return Long(x); }},
      {PostTransform::SIGMOID, {-30, -1, 0, 0.5, 4}, [](T x) { return sigmoid_ref(x); }},
      {PostTransform::LOGIT, {-30, -1, 0, 0.5, 4}, [](T x) { return sigmoid_ref(x); }},
      {PostTransform::EXP, {-2, 0, 1, 3.5}, [](T x) { return std::exp(Long(x)); }},
      {PostTransform::CLOGLOG,
       {-3, 0, 0.7, 2},
       [](T x) { return 1.0L - std::exp(-std::exp(Long(x))); }},
      {PostTransform::LOGLOG, {-2, 0, 0.7, 3}, [](T x) { return std::exp(-std::exp(-Long(x))); }},
      {PostTransform::CAUCHIT,
       {-50, -1, 0, 0.3, 7},
       // The constant as written with nine digits, not 1/pi (they differ from the 10th digit on).
       [](T x) { return 0.5L + 0.318309886L * std::atan(Long(x)); }},
      {PostTransform::PROBIT,
       {-1, 0, 1e-9, 0.02, 0.3, 0.5, 0.8, 0.975, 0.9999, 1, 3, nan},
       [](T x) { return probit_ref(x); }},
  };
  for (const Case& c : cases) {
    // The transform overwrites its buffer, and the original inputs are still needed to compute the
    // expected values.
    std::vector<T> data = c.inputs;
    apply_post_transform(data.data(), 1, static_cast<int>(data.size()), c.kind);
    for (size_t i = 0; i < data.size(); ++i) {
      const Long want = c.expected(c.inputs[i]);
      EXPECT_NEAR(data[i], static_cast<T>(want), tolerance * std::max<Long>(1, std::fabs(want)))
          << "kind " << static_cast<int>(c.kind) << " input " << c.inputs[i];
    }
  }
}

TYPED_TEST(PostTransformTest, ProbitReproducesTheApproximationsOwnNumbers) {
  using T = TypeParam;
  struct Case {
    T p;
    double expected;
    double tolerance;
  };
  // The approximation, not the exact quantile (1.95996 for 0.975); float's upper clamp lies at
  // 1 - 2^-23, so its largest result is lower than double's.
  const double top = sizeof(T) == 4 ? 5.1665 : 5.1993;
  // 0 and -4 both clamp to 1e-7 and so share a result; 1, 12 and NaN all take the upper limit. At
  // 0.5 the two parts of the formula need not cancel exactly, which is why zero has a tolerance.
  const std::vector<Case> cases = {
      {T(0.975), 1.9604, 1e-4},
      {T(0.5), 0.0, 3e-7},
      {T(0), -5.1993, 1e-3},
      {T(-4), -5.1993, 1e-3},
      {T(1), top, 1e-3},
      {T(12), top, 1e-3},
      {std::numeric_limits<T>::quiet_NaN(), top, 1e-3},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(probit(c.p), c.expected, c.tolerance) << "p " << c.p;
    T value = c.p;
    apply_post_transform(&value, 1, 1, PostTransform::PROBIT);
    // The block form and the single-value function must agree exactly, not merely within the
    // tolerance.
    EXPECT_EQ(value, probit(c.p)) << "p " << c.p;
  }
}

TYPED_TEST(PostTransformTest, ProbitIsBitEqualToTheApproximationAsStated) {
  using T = TypeParam;
  // A sweep over (0, 1) that reaches into both tails, the clamps and the values around them.
  std::vector<T> inputs = {
      T(0), T(1e-8), T(1e-7), T(0.5), T(0.9999999), T(1), std::numeric_limits<T>::quiet_NaN()};
  // An even grid from 0.00005 to 0.99995; the powers of ten below go further into the tails, down
  // to 1e-6 and up to 0.999999.
  for (int k = 1; k < 20000; ++k) inputs.push_back(static_cast<T>(k / 20000.0));
  for (int k = 1; k <= 60; ++k) {
    inputs.push_back(static_cast<T>(std::pow(10.0, -k / 10.0)));
    inputs.push_back(static_cast<T>(1 - std::pow(10.0, -k / 10.0)));
  }
  for (const T p : inputs) {
    const T want = probit_as_stated(p);
    const T got = probit(p);
    // Comparing bytes makes a difference in the last place count, and tells a negative zero from a
    // positive one.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(T)), 0) << "p " << p << ": " << got << " vs " << want;
    T value = p;
    apply_post_transform(&value, 1, 1, PostTransform::PROBIT);
    EXPECT_EQ(std::memcmp(&value, &want, sizeof(T)), 0) << "p " << p;
  }
}

// The difference is far smaller than the tolerances used elsewhere, so only an exact comparison
// with these literals can tell the two forms apart.
TEST(PostTransformDoubleTest, ProbitTakesWItselfNotTheSquareOfItsRoot) {
  // For these p, t·t is not w, which moves the result by one unit in the last place.
  EXPECT_EQ(probit(0.997014), 2.749688442641455);  // 2.7496884426414545 with t·t
  EXPECT_EQ(probit(0.027), -1.927263094344898);    // -1.9272630943448983 with t·t
}

TYPED_TEST(PostTransformTest, RowwiseKinds) {
  using T = TypeParam;
  const T tolerance = sizeof(T) == 4 ? T(1e-6) : T(1e-12);
  struct Case {
    PostTransform kind;
    int rows;
    int cols;
    std::vector<T> input;
    std::vector<T> expected;
  };
  const Long e1 = std::exp(1.0L), e2 = std::exp(2.0L), e3 = std::exp(3.0L);
  const Long s = e1 + e2 + e3;
  // In the second softmax row, e^101 already exceeds the float range, so exponentials of the raw
  // values would give infinity; the expected row equals the first. For SIGMOID_BINARY the first
  // value of a pair is the score: 2 becomes about 0.119 and 0.881, the complement first.
  const std::vector<Case> cases = {
      // Each row is normalised on its own; shifting a row by a constant changes nothing.
      {PostTransform::SOFTMAX,
       2,
       3,
       {1, 2, 3, 101, 102, 103},
       {T(e1 / s), T(e2 / s), T(e3 / s), T(e1 / s), T(e2 / s), T(e3 / s)}},
      {PostTransform::SOFTMAX, 1, 1, {-7}, {1}},
      // The second value of each pair is overwritten unread.
      {PostTransform::SIGMOID_BINARY,
       2,
       2,
       {0, 7, 2, -1},
       {0.5, 0.5, T(1 - sigmoid_ref(2)), T(sigmoid_ref(2))}},
      // cols is ignored: rows pairs are read whatever it says.
      {PostTransform::SIGMOID_BINARY, 1, 1, {0, 42}, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    std::vector<T> data = c.input;
    apply_post_transform(data.data(), c.rows, c.cols, c.kind);
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_NEAR(data[i], c.expected[i], tolerance)
          << "kind " << static_cast<int>(c.kind) << " @" << i;
    }
  }
  // Rounded decimal results, independent of the e1 / s expressions above.
  std::vector<T> softmax = {1, 2, 3};
  apply_post_transform(softmax.data(), 1, 3, PostTransform::SOFTMAX);
  EXPECT_NEAR(softmax[0], 0.0900, 1e-4);
  EXPECT_NEAR(softmax[1], 0.2447, 1e-4);
  EXPECT_NEAR(softmax[2], 0.6652, 1e-4);
}

TYPED_TEST(PostTransformTest, EmptyBlocksAreLeftUntouched) {
  using T = TypeParam;
  // Walks the enum by number, so it relies on the runtime kinds being 0 to 9 with SIGMOID_BINARY
  // as 9; the mapping test pins that last value.
  for (int kind = 0; kind <= 9; ++kind) {
    for (auto [rows, cols] : {std::pair{0, 3}, std::pair{4, 0}, std::pair{0, 0}}) {
      // SIGMOID_BINARY reads rows pairs whatever cols says, so only rows = 0 is empty for it.
      if (kind == 9 && rows > 0) continue;
      std::vector<T> data = {5, -5, 0.25};
      apply_post_transform(data.data(), rows, cols, static_cast<PostTransform>(kind));
      EXPECT_EQ(data, (std::vector<T>{5, -5, 0.25}))
          << "kind " << kind << " " << rows << "x" << cols;
    }
  }
}

// File values and runtime values are numbered differently: EXP is 7 in a file but 3 at run time,
// so a plain cast would pick the wrong kind. Values outside the known range, such as 11, 255 and
// -1, fall back to IDENTITY.
TEST(PostTransformMappingTest, FileValuesMapToTheRuntimeNumbering) {
  struct Case {
    int file_value;
    PostTransform expected;
  };
  const std::vector<Case> cases = {
      {0, PostTransform::IDENTITY},   {1, PostTransform::IDENTITY},
      {2, PostTransform::SIGMOID},    {3, PostTransform::SIGMOID_BINARY},
      {4, PostTransform::SOFTMAX},    {5, PostTransform::LOGIT},
      {6, PostTransform::PROBIT},     {7, PostTransform::EXP},
      {8, PostTransform::CLOGLOG},    {9, PostTransform::CAUCHIT},
      {10, PostTransform::LOGLOG},    {11, PostTransform::IDENTITY},
      {255, PostTransform::IDENTITY}, {-1, PostTransform::IDENTITY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post_transform_from_file(c.file_value), c.expected) << "file value " << c.file_value;
  }
  EXPECT_EQ(static_cast<int>(PostTransform::EXP), 3);
  EXPECT_EQ(static_cast<int>(PostTransform::SIGMOID_BINARY), 9);
}

TYPED_TEST(PostTransformTest, AggregationScaleFactors) {
  using T = TypeParam;
  struct Case {
    AggregationKind aggregation;
    int n_trees;
    std::vector<T> weights;
    int cols;
    T factor;
  };
  // AVERAGE scales by 1 / n_trees, WEIGHTED_AVERAGE by 1 / sum of weights (1 + 3 gives 0.25), and
  // SOFT_VOTE by cols / n_trees (3 / 30). A tree count of zero, missing weights, or a weight sum
  // of zero or less leaves the block as it is, as do the other kinds.
  const std::vector<Case> cases = {
      {AggregationKind::AVERAGE, 4, {}, 2, T(0.25)},
      {AggregationKind::AVERAGE, 0, {}, 2, T(1)},
      {AggregationKind::WEIGHTED_AVERAGE, 2, {1, 3}, 1, T(0.25)},
      {AggregationKind::WEIGHTED_AVERAGE, 2, {1, -1}, 1, T(1)},
      {AggregationKind::WEIGHTED_AVERAGE, 2, {-2, 1}, 1, T(1)},
      {AggregationKind::WEIGHTED_AVERAGE, 2, {}, 1, T(1)},
      {AggregationKind::SOFT_VOTE, 30, {}, 3, T(3) / T(30)},
      {AggregationKind::SOFT_VOTE, 0, {}, 3, T(1)},
      {AggregationKind::SUM, 4, {}, 2, T(1)},
      {AggregationKind::WEIGHTED_SUM, 2, {1, 3}, 1, T(1)},
      {AggregationKind::MAJORITY_VOTE, 4, {}, 2, T(1)},
      {AggregationKind::MIN, 4, {}, 2, T(1)},
      {AggregationKind::MAX, 4, {}, 2, T(1)},
  };
  for (const Case& c : cases) {
    TreeEnsembleModel<T> model;
    model.aggregation = c.aggregation;
    model.n_trees = c.n_trees;
    model.tree_weights = c.weights;
    const int rows = 3;
    std::vector<T> block(static_cast<size_t>(rows) * c.cols);
    for (size_t i = 0; i < block.size(); ++i) block[i] = T(1.5) + T(i);  // base scores included
    std::vector<T> expected = block;
    // The comparison below is exact, so the expected block multiplies by the factor; dividing by
    // its inverse could round differently.
    for (T& v : expected) v *= c.factor;
    apply_aggregation_scale(block.data(), rows, c.cols, model);
    EXPECT_EQ(block, expected) << "aggregation " << static_cast<int>(c.aggregation);
  }
}

}  // namespace
}  // namespace post_transform_test
}  // namespace zyvo::rt::impl
