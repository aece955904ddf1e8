// The naive Bayes node through its factories: the four likelihoods, priors, labels and the
// softmax, the output-name rules and the width check, in float and double.
#include "runtime/models/naive_bayes/naive_bayes_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/models/common/slot_matrix.h"
#include "support/kernel_twins.h"
#include "support/node_runs.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace naive_bayes_node_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::impl::NaiveBayesNode;
using zyvo::rt::impl::NaiveBayesVariant;
using zyvo::rt::impl::ValueStore;
using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::run_node;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One set of arguments for both factories, held in double so that a test is written once for both
// precisions. An unset optional leaves the choice to the node: the Gaussian test expects an
// epsilon of 1e-9 that way. The default n_classes of 0 is a usable model, not an error.
struct ModelArgs {
  NaiveBayesVariant variant = NaiveBayesVariant::GAUSSIAN;
  std::vector<double> priors, means, variances;
  std::optional<double> variance_epsilon;
  std::vector<double> feature_log_prob;
  std::optional<double> binarize_threshold;
  std::vector<double> category_log_prob;
  std::vector<int> category_offset, category_count;
  int n_classes = 0, n_features = 0;
};

// Rounds a table to the precision under test. Infinities survive the conversion, which the
// Bernoulli case with a log-probability of -inf relies on.
template <typename T>
std::vector<T> as(const std::vector<double>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// Builds a node in the precision of T and wires it to the input "x". The factory checks the tables
// and throws, so a model with bad tables never gets as far as the names being set.
template <typename T>
std::unique_ptr<NaiveBayesNode> make(const ModelArgs& s,
                                     std::vector<std::string> outputs = {"label", "p"}) {
  std::unique_ptr<NaiveBayesNode> node;
  // The choice is made at compile time from the size of T. The double factory takes the tables as
  // they are.
  if constexpr (sizeof(T) == 8) {
    node = zyvo::rt::impl::make_naive_bayes_node_f64(
        s.variant, s.priors, s.means, s.variances, s.variance_epsilon, s.feature_log_prob,
        s.binarize_threshold, s.category_log_prob, s.category_offset, s.category_count, s.n_classes,
        s.n_features);
  } else {
    // The tables are narrowed to float here, while the epsilon and the binarize threshold are
    // passed as optional doubles to both factories.
    node = zyvo::rt::impl::make_naive_bayes_node(
        s.variant, as<float>(s.priors), as<float>(s.means), as<float>(s.variances),
        s.variance_epsilon, as<float>(s.feature_log_prob), s.binarize_threshold,
        as<float>(s.category_log_prob), s.category_offset, s.category_count, s.n_classes,
        s.n_features);
  }
  node->inputs = {"x"};
  node->outputs = std::move(outputs);
  return node;
}

// Two classes with equal priors whose class 1 contributes nothing: p0 = e^s0 / (e^s0 + 1) shows
// class 0's joint log-likelihood s0.
double class0_log_likelihood(const ValueStore& store, int row) {
  // The softmax denominator cancels in p0 / p1, so the result is s0 - s1. With s0 = -2 and s1 = 0
  // the probabilities are 0.1192 and 0.8808, and the log of their ratio is -2 again. Where class 1
  // does contribute, the caller has to take its term off the expected value.
  const double p0 = store.values.at("p").get(row, 0);
  return std::log(p0 / store.values.at("p").get(row, 1));
}

template <typename T>
class NaiveBayesNodeTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NaiveBayesNodeTest, Types);

// Recomputes the joint log-likelihoods in double from the textbook formula. Row 0, (0.5, -1),
// gives about -4.167 for class 0 and -6.529 for class 1, so p1 is about 0.086 and the label is 0.
TYPED_TEST(NaiveBayesNodeTest, GaussianLikelihoodsPriorsAndDefaultEpsilon) {
  ModelArgs s;
  s.priors = {std::log(0.25), std::log(0.75)};
  // The tables hold one class after another: the mean of feature j in class c is at c * 2 + j, so
  // class 1 has means 1 and 2.
  s.means = {0, 0, 1, 2};
  s.variances = {1, 4, 0.5, 1};
  s.n_classes = 2;
  s.n_features = 2;
  const std::vector<float> x = {0.5f, -1.0f, 1.5f, 2.5f, 3.0f, 0.0f};
  const ValueStore store = run_node(*make<TypeParam>(s), Tensor::from_floats(3, 2, x));
  for (int r = 0; r < 3; ++r) {
    double jll[2];
    for (int c = 0; c < 2; ++c) {
      jll[c] = s.priors[c];
      for (int j = 0; j < 2; ++j) {
        // The epsilon is added to the variance before both uses, the division and the logarithm.
        // The model leaves it unset, so 1e-9 here pins the default.
        const double v = s.variances[c * 2 + j] + 1e-9, d = x[r * 2 + j] - s.means[c * 2 + j];
        jll[c] += -0.5 * (d * d / v + std::log(2 * M_PI * v));
      }
    }
    // The softmax of two classes written with the difference of the scores, which avoids
    // exponentiating each large negative score on its own.
    const double p1 = 1 / (1 + std::exp(jll[0] - jll[1]));
    EXPECT_NEAR(store.values.at("p").get(r, 1), p1, 1e-6) << r;
    EXPECT_NEAR(store.values.at("p").get(r, 0), 1 - p1, 1e-6) << r;
    EXPECT_EQ(store.values.at("label").get(r, 0), jll[1] > jll[0] ? 1.0 : 0.0) << r;
  }
  // Both outputs are FLOAT32 even when the model computes in double, which is why the
  // probabilities are compared with a tolerance of 1e-6 in both runs.
  EXPECT_EQ(store.values.at("label").dtype, DataType::FLOAT32);
  EXPECT_EQ(store.values.at("p").dtype, DataType::FLOAT32);
}

// The degenerate class counts, 0 and 1, and the label rule when no class is strictly best.
TYPED_TEST(NaiveBayesNodeTest, ClassCountsTiesAndNaN) {
  ModelArgs none;  // C = 0: labels 0, an empty probability matrix
  const ValueStore empty = run_node(*make<TypeParam>(none), Tensor::from_floats(2, 0, {}));
  EXPECT_EQ(elements_of(empty.values.at("label")), (std::vector<double>{0, 0}));
  EXPECT_EQ(empty.values.at("p").cols, 0);

  ModelArgs one;
  one.variant = NaiveBayesVariant::MULTINOMIAL;
  one.priors = {-3};
  one.feature_log_prob = {-0.5};
  one.n_classes = 1;
  one.n_features = 1;
  // The joint log-likelihood is -3 + 4 * -0.5 = -5, yet a softmax over one class divides a value
  // by itself, so the probability must be exactly 1.
  const ValueStore single = run_node(*make<TypeParam>(one), Tensor::from_floats(1, 1, {4}));
  EXPECT_EQ(single.values.at("label").get(0, 0), 0);
  EXPECT_EQ(single.values.at("p").get(0, 0), 1);

  ModelArgs tie;
  tie.variant = NaiveBayesVariant::MULTINOMIAL;
  // The priors offset the feature terms: for x = 1, class 1 scores -1 + 0 and the others 0 - 1.
  // Four equal scores give 0.25 each.
  tie.priors = {0, -1, 0, 0};
  tie.feature_log_prob = {-1, 0, -1, -1};
  tie.n_classes = 4;
  tie.n_features = 1;
  // Row 0: classes 0, 2 and 3 tie at -1 and class 1 is -1 as well: the first wins. Row 1: NaN.
  const ValueStore tied = run_node(*make<TypeParam>(tie), Tensor::from_floats(2, 1, {1, kNaN}));
  EXPECT_EQ(tied.values.at("label").get(0, 0), 0);
  EXPECT_NEAR(tied.values.at("p").get(0, 2), 0.25, 1e-7);
  // A NaN input makes each class's score NaN, even for class 1 where the factor is 0. The label
  // falls back to 0 while the probabilities stay NaN, so a caller can still tell that the row had
  // no valid answer.
  EXPECT_EQ(tied.values.at("label").get(1, 0), 0);
  EXPECT_TRUE(std::isnan(tied.values.at("p").get(1, 3)));
}

// Each feature adds either its log-probability (present) or the log of one minus its probability
// (absent). Computing both and weighting them by 0 and 1 would turn an infinite unselected term
// into NaN, since 0 * inf is NaN.
TYPED_TEST(NaiveBayesNodeTest, BernoulliTakesOnlyTheSelectedTerm) {
  // Class 0 has log-probability 0 (always present) and -inf (never present); class 1 adds
  // nothing for either feature... it has log(0.5) for both, so its terms are known.
  ModelArgs s;
  s.variant = NaiveBayesVariant::BERNOULLI;
  s.priors = {0, 0};
  s.n_classes = 2;
  s.n_features = 1;
  // The comparison is strict: 0.25 itself counts as absent. The value is exact in binary, so float
  // and double agree on which side it falls.
  s.binarize_threshold = 0.25;
  s.feature_log_prob = {0, std::log(0.5)};
  const ValueStore store =
      run_node(*make<TypeParam>(s), Tensor::from_floats(3, 1, {0.25f, 1.0f, kNaN}));
  const bool is_double = sizeof(TypeParam) == 8;
  const double half = std::log(0.5);
  // In double the absent term is the log of 1.000000001 minus the probability. The extra 1e-9 is
  // far below the spacing of floats near 1, about 1.2e-7, so it vanishes in float and the expected
  // value is written without it.
  const double absent_class1 =
      is_double ? std::log(1.000000001 - 0.5) : std::log(1.0f - std::exp(std::log(0.5f)));
  // At the threshold (absent) and NaN (absent): class 0 contributes ln(1.000000001 - 1) =
  // -20.7233 in double and -inf in float, so its probability is tiny or exactly 0.
  for (const int r : {0, 2}) {
    // In double the expected log ratio is about -20.7233 + 0.6931 = -20.030, a p0 near 2e-9. The
    // tolerance of 1e-3 leaves room for the rounded constant and for the digits lost in
    // subtracting 1 from 1.000000001.
    const double p0 = store.values.at("p").get(r, 0);
    if (is_double) {
      EXPECT_NEAR(std::log(p0 / store.values.at("p").get(r, 1)), -20.7233 - absent_class1, 1e-3);
    } else {
      // A score of -inf has the exponential 0, so here the probabilities are compared exactly
      // rather than through a logarithm of 0.
      EXPECT_EQ(p0, 0.0);
      EXPECT_EQ(store.values.at("p").get(r, 1), 1.0);
    }
    EXPECT_EQ(store.values.at("label").get(r, 0), 1);
  }
  // Present: class 0 contributes its log-probability 0 (no NaN from the infinite absent term).
  EXPECT_NEAR(class0_log_likelihood(store, 1), 0 - half, 1e-6);
  // With scores 0 and ln 0.5 the probabilities are 2/3 and 1/3, so the label moves to class 0.
  EXPECT_EQ(store.values.at("label").get(1, 0), 0);

  // The mirror case: now the present term of class 0 is -inf and the input is absent. The result
  // must be the finite log of 1.000000001, about 1e-9, less the term of class 1.
  ModelArgs never = s;
  never.feature_log_prob = {-kInf, std::log(0.5)};
  const ValueStore absent = run_node(*make<TypeParam>(never), Tensor::from_floats(1, 1, {0.0f}));
  EXPECT_NEAR(class0_log_likelihood(absent, 0), std::log(1.000000001) - absent_class1, 1e-6);
}

// A value selects a category by truncation towards zero, and a value outside 0 to count - 1 leaves
// the score unchanged instead of failing.
TYPED_TEST(NaiveBayesNodeTest, CategoricalValuesTruncateOrAddNothing) {
  // Feature 1 has 3 categories at offset 1 of a block of N = 4 (feature 0 has one, of log-
  // probability 0); class 0's log-probability of category v of feature 1 is -(v + 1), class 1's
  // are 0.
  ModelArgs s;
  s.variant = NaiveBayesVariant::CATEGORICAL;
  s.priors = {0, 0};
  // The entry for class c, feature j and category v is at c * 4 + category_offset[j] + v. For x =
  // 2.7 the category is 2, so class 0 reads index 0 + 1 + 2 = 3, which holds -3.
  s.category_log_prob = {0, -1, -2, -3, 0, 0, 0, 0};
  s.category_offset = {0, 1};
  s.category_count = {1, 3};
  s.n_classes = 2;
  s.n_features = 2;
  struct Case {
    float x;
    double s0;
  };
  // -0.5 truncates to category 0 and scores -1, while -1 is outside the range and adds 0. NaN,
  // 1e10 and -3e9 do not fit a 32-bit integer, and C++ leaves such a conversion undefined, so the
  // range has to be tested before the value is cast.
  const Case cases[] = {{0, -1},   {1, -2},    {2.7f, -3}, {-0.5f, -1}, {-1, 0},
                        {kNaN, 0}, {1e10f, 0}, {3, 0},     {-3e9f, 0}};
  std::vector<float> x;
  for (const Case& c : cases) {
    // Feature 0 stays at its single category, whose log-probability is 0, so the score depends on
    // feature 1 alone.
    x.push_back(0);
    x.push_back(c.x);
  }
  const int n = static_cast<int>(x.size()) / 2;
  const ValueStore store = run_node(*make<TypeParam>(s), Tensor::from_floats(n, 2, x));
  for (int r = 0; r < n; ++r) {
    EXPECT_NEAR(class0_log_likelihood(store, r), cases[r].s0, 1e-6) << "x " << cases[r].x;
  }
}

// The names decide what is stored: one name gives the label alone, and names after the second are
// ignored rather than filled or refused.
TYPED_TEST(NaiveBayesNodeTest, OutputNamesAndRowCounts) {
  ModelArgs s;
  s.priors = {0, -1};
  s.n_classes = 2;  // Gaussian without tables: only the priors count
  const Tensor x = Tensor::dense(DataType::FLOAT32, 2, 0);
  ValueStore one;
  one.values["x"] = Tensor::dense(DataType::FLOAT32, 2, 0);
  // The input has no columns, which matches a model of 0 features; the label still needs one value
  // per row.
  ASSERT_TRUE(make<TypeParam>(s, {"label"})->execute(one, 2).ok());
  EXPECT_EQ(one.values.size(), 2u);  // x and the label
  ValueStore three;
  three.values["x"] = Tensor::dense(DataType::FLOAT32, 2, 0);
  ASSERT_TRUE(make<TypeParam>(s, {"label", "p", "extra"})->execute(three, 2).ok());
  EXPECT_EQ(three.values.count("extra"), 0u);
  EXPECT_NEAR(three.values.at("p").get(1, 0), 1 / (1 + std::exp(-1.0)), 1e-7);
  ValueStore none;
  // An empty batch succeeds and still stores both outputs, with 0 rows, so later lookups by name
  // find them.
  none.values["x"] = Tensor::dense(DataType::FLOAT32, 0, 0);
  ASSERT_TRUE(make<TypeParam>(s)->execute(none, 0).ok());
  EXPECT_EQ(none.values.at("label").rows, 0);
  EXPECT_EQ(none.values.at("p").rows, 0);
}

// With n_features at 0 the width check does not apply, unlike in the test of a mismatched width
// below.
TYPED_TEST(NaiveBayesNodeTest, PriorsOnlyTakeAnyInputWidth) {
  ModelArgs s;
  s.priors = {0, -1};
  s.n_classes = 2;  // no tables: only the priors count, whatever the row holds
  const double p1 = std::exp(-1.0) / (1 + std::exp(-1.0));
  for (const int width : {0, 1, 3}) {
    ValueStore store;
    // The fill value 5 would shift the scores if any column were read. The expected p1 is e^-1 /
    // (1 + e^-1), about 0.269, at each width.
    store.values["x"] = Tensor::from_floats(2, width, std::vector<float>(2 * width, 5.0f));
    ASSERT_TRUE(make<TypeParam>(s, {"label", "p"})->execute(store, 2).ok()) << width;
    EXPECT_EQ(elements_of(store.values.at("label")), (std::vector<double>{0, 0})) << width;
    EXPECT_NEAR(store.values.at("p").get(1, 1), p1, 1e-7) << width;
  }
}

// A wrong width is a property of the input, so it comes back as a status from execute, while bad
// tables throw when the node is built.
TYPED_TEST(NaiveBayesNodeTest, AnotherInputWidthFailsWithInvalidArgument) {
  ModelArgs s;
  s.priors = {0, 0};
  s.means = {0, 0};
  s.variances = {1, 1};
  s.n_classes = 2;
  s.n_features = 1;
  ValueStore store;
  store.values["x"] = Tensor::from_floats(1, 2, {1, 2});
  const auto status = make<TypeParam>(s)->execute(store, 1);
  ASSERT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT,
                               "zyvo: naive Bayes input has 2 features, model expects 1"));
}

// Each table is checked against the sizes the model declares before a node exists, and the exact
// message is part of the contract.
TYPED_TEST(NaiveBayesNodeTest, TablesTooShortOrOutOfRangeAreRefused) {
  ModelArgs gaussian;
  gaussian.priors = {0, 0};
  gaussian.means = {0, 0, 0, 0};
  // Two classes of two features need 4 variances. The priors and means are complete, so the
  // variances are the first thing to fail.
  gaussian.variances = {1, 1, 1};
  gaussian.n_classes = 2;
  gaussian.n_features = 2;
  // A consistent model that the later cases each break in one place: counts 2 + 1 make 3
  // categories, offsets 0 and 2 fit them, and one class needs 3 values.
  ModelArgs categorical;
  categorical.variant = NaiveBayesVariant::CATEGORICAL;
  categorical.priors = {0};
  categorical.category_log_prob = {0, 0, 0};
  categorical.category_offset = {0, 2};
  categorical.category_count = {2, 1};
  categorical.n_classes = 1;
  categorical.n_features = 2;
  ModelArgs beyond = categorical;
  // Offset 3 plus count 1 ends at 4, past the 3 categories of a class; reading it would run into
  // the next class or off the table.
  beyond.category_offset = {0, 3};
  ModelArgs missing_offset = categorical;
  missing_offset.category_offset = {0};
  ModelArgs negative = categorical;
  negative.category_count = {-1, 1};
  ModelArgs short_table = categorical;
  short_table.n_classes = 2;
  // The priors grow along with the class count, so that the category table is what fails, with 3
  // values where 2 x 3 are needed.
  short_table.priors = {0, 0};
  struct Case {
    const char* what;
    ModelArgs args;
    const char* message;
  };
  const Case cases[] = {
      {"variances", gaussian, "zyvo: naive Bayes variances has 3 values, the model needs 4"},
      {"offset beyond N", beyond,
       "zyvo: naive Bayes categories of feature 1 (offset 3, count 1) leave the 3 categories of "
       "a class"},
      {"missing offset", missing_offset,
       "zyvo: naive Bayes category_offset has 1 values, the model needs 2"},
      {"negative count", negative, "zyvo: naive Bayes category_count of feature 0 is -1"},
      {"short table", short_table,
       "zyvo: naive Bayes category_log_prob has 3 values, the model needs 2 x 3"},
  };
  for (const Case& c : cases) {
    try {
      make<TypeParam>(c.args);
      // Reached when the factory did not throw; without it an accepted model would pass the case
      // silently.
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

// A batch of 600 rows (more than two blocks of rows) gives every row the bits it gets alone, for
// the Gaussian and multinomial likelihoods.
TYPED_TEST(NaiveBayesNodeTest, ABatchGivesEachRowItsOwnBits) {
  using T = TypeParam;
  constexpr int C = 3, F = 9, rows = 600;
  std::vector<double> table(C * F), spread(C * F), values(rows * F);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = std::sin(1.1 * i);
    // The squared cosine keeps the variances between 0.5 and 1.5, so the divisions and logarithms
    // stay finite.
    spread[i] = 0.5 + std::cos(0.3 * i) * std::cos(0.3 * i);
  }
  for (size_t i = 0; i < values.size(); ++i) values[i] = 2 * std::cos(0.7 * i);
  const std::vector<T> X = as<T>(values);
  for (const NaiveBayesVariant variant :
       {NaiveBayesVariant::GAUSSIAN, NaiveBayesVariant::MULTINOMIAL}) {
    ModelArgs s;
    s.variant = variant;
    s.priors = {-1.0, -1.5, -0.9};
    if (variant == NaiveBayesVariant::GAUSSIAN) {
      s.means = table;
      s.variances = spread;
    } else {
      s.feature_log_prob = table;
    }
    s.n_classes = C;
    s.n_features = F;
    // Goes through impl() with values already in T, so no input conversion takes part. The
    // temporary node lives until the end of this statement, long enough for the helper to use it.
    zyvo::rt::testing::expect_batch_gives_each_row_its_own_bits(
        make<T>(s)->impl(), X, rows, F, C, "variant " + std::to_string(static_cast<int>(variant)));
  }
}

// The node converts a double model's FLOAT32 input a block of rows at a time (a float model reads
// it in place): batches of one full block and of two blocks and a part, with NaN, infinities and
// the other edge values among the inputs, give every row of both outputs what it gets alone, for
// every variant.
TYPED_TEST(NaiveBayesNodeTest, BlocksOfRowsLandWhereTheyBelong) {
  constexpr int C = 3, F = 200;
  // The size of a double is used in both runs, so the float model sees the same row counts even
  // though it has no conversion to split up.
  const int block = zyvo::rt::impl::row_block_size(1 << 20, F, sizeof(double));
  std::vector<double> table(C * F), spread(C * F);
  for (size_t i = 0; i < table.size(); ++i) {
    // The values lie between -2.5 and -0.5. As log-probabilities they stay below 0, so one minus
    // the probability is positive for the Bernoulli variant.
    table[i] = -1.5 + std::sin(1.1 * i);
    spread[i] = 0.5 + std::cos(0.3 * i) * std::cos(0.3 * i);
  }
  for (const NaiveBayesVariant variant :
       {NaiveBayesVariant::GAUSSIAN, NaiveBayesVariant::MULTINOMIAL, NaiveBayesVariant::BERNOULLI,
        NaiveBayesVariant::CATEGORICAL}) {
    ModelArgs s;
    s.variant = variant;
    s.priors = {-1.0, -1.5, -0.9};
    s.n_classes = C;
    s.n_features = F;
    switch (variant) {
      case NaiveBayesVariant::GAUSSIAN:
        s.means = table;
        s.variances = spread;
        break;
      case NaiveBayesVariant::MULTINOMIAL:
      case NaiveBayesVariant::BERNOULLI:
        s.feature_log_prob = table;
        break;
      case NaiveBayesVariant::CATEGORICAL:
        // Two categories per feature.
        for (int j = 0; j < F; ++j) {
          // Feature j owns categories 2j and 2j + 1, which makes 400 categories per class and 1200
          // values for the three classes.
          s.category_offset.push_back(2 * j);
          s.category_count.push_back(2);
        }
        s.category_log_prob.assign(table.begin(), table.end());
        // The table has 3 * 200 = 600 values, so two copies fill the 1200 needed. Class 1 starts
        // at 400 and runs over the seam, so the three classes still hold different values.
        s.category_log_prob.insert(s.category_log_prob.end(), table.begin(), table.end());
        break;
    }
    const auto node = make<TypeParam>(s);
    // The second count, two full blocks and 5 rows, shows a block written at the wrong row offset
    // as well as a mishandled last part.
    for (const int rows : {block, 2 * block + 5}) {
      zyvo::rt::testing::expect_batch_rows_equal_lone_rows(
          *node, zyvo::rt::testing::float_rows_with_edges(rows, F, 31, -0.5, 2.5),
          "variant " + std::to_string(static_cast<int>(variant)) + ", " + std::to_string(rows) +
              " rows");
    }
  }
}

}  // namespace
}  // namespace naive_bayes_node_test
