// The SVM node through its factories: the linear, kernel and probability paths, the binary
// label and Platt pair, the output-name rules, the width check, in float and double.
#include "runtime/models/svm/svm_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/models/common/slot_matrix.h"
#include "runtime/models/svm/multiclass_probability.h"
#include "support/node_runs.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace svm_node_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::impl::KernelType;
using zyvo::rt::impl::PostTransform;
using zyvo::rt::impl::SVMKind;
using zyvo::rt::impl::SVMNode;
using zyvo::rt::impl::ValueStore;
using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::run_node;

// As an expected value it means the result must be NaN too: expect_values tests for it with isnan,
// since NaN compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arguments of the factories, in double; converted to the node's precision.
struct ModelArgs {
  // The defaults describe a model with no coefficients, no support vectors and zero features,
  // which NoBodyScoresZeroAndLabelsOneWhateverTheInputWidth runs as it stands. Other tests set
  // only the fields they need, so changing a default changes those models as well.
  SVMKind kind = SVMKind::LINEAR;
  KernelType kernel = KernelType::LINEAR;
  std::vector<double> coefficients, intercept, support_vectors, dual_coef;
  double gamma = 1.0;
  int degree = 3;
  double coef0 = 0.0;
  // These counts are given separately from the lists above and are not derived from them, so a
  // test can make the two disagree on purpose, as ListsTooShortForTheCountsAreRefused does.
  int n_sv = 0, n_features = 0, n_outputs = 1;
  PostTransform post_transform = PostTransform::IDENTITY;
  std::vector<double> prob_a, prob_b;
  std::vector<int> n_support;
};

// Converts element by element through the iterator-range constructor. Only the float branch of
// make needs it, as the double factory takes the lists unchanged.
template <typename T>
std::vector<T> as(const std::vector<double>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// Builds a node in the precision of T by choosing the factory from sizeof(T). A factory throws
// std::runtime_error when the lists don't fit the counts, and make lets that pass through to the
// caller.
template <typename T>
std::unique_ptr<SVMNode> make(const ModelArgs& s, std::vector<std::string> outputs) {
  std::unique_ptr<SVMNode> node;
  if constexpr (sizeof(T) == 8) {
    node = zyvo::rt::impl::make_svm_node_f64(s.kind, s.kernel, s.coefficients, s.intercept,
                                             s.support_vectors, s.dual_coef, s.gamma, s.degree,
                                             s.coef0, s.n_sv, s.n_features, s.n_outputs,
                                             s.post_transform, s.prob_a, s.prob_b, s.n_support);
  } else {
    node = zyvo::rt::impl::make_svm_node(s.kind, s.kernel, as<float>(s.coefficients),
                                         as<float>(s.intercept), as<float>(s.support_vectors),
                                         as<float>(s.dual_coef), s.gamma, s.degree, s.coef0, s.n_sv,
                                         s.n_features, s.n_outputs, s.post_transform,
                                         as<float>(s.prob_a), as<float>(s.prob_b), s.n_support);
  }
  // The factories take no value names, so they are set here, before the node runs. A test that
  // needs a node without inputs clears this list afterwards.
  node->inputs = {"x"};
  node->outputs = std::move(outputs);
  return node;
}

// Compares in double whatever the tensor's element type is. A tolerance of 0 asks for equal
// values.
void expect_values(const Tensor& t, const std::vector<double>& want, double tolerance,
                   const std::string& what) {
  const auto got = elements_of(t);
  // A size mismatch returns from this helper before the loop could index past the shorter vector.
  // The calling test itself carries on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN needs its own branch because EXPECT_NEAR fails when either value is NaN, even if both
    // are.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " @" << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance) << what << " @" << i;
    }
  }
}

template <typename T>
class SvmNodeTest : public ::testing::Test {
 protected:
  // The type expected of score and probability outputs. It follows the model's precision and not
  // the input's: the inputs here are built with from_floats for double models too.
  static constexpr DataType kType = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  static constexpr double kTol = sizeof(T) == 8 ? 1e-12 : 1e-6;
};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SvmNodeTest, Types);

// A binary kernel model whose score is the input itself: one support vector 1, dual 1, LINEAR
// kernel, no intercept.
ModelArgs identity_score() {
  // With K = x * 1 and dual coefficient 1 the sum is x itself, so a test picks the scores directly
  // by choosing the input.
  ModelArgs s;
  s.kind = SVMKind::KERNEL;
  s.support_vectors = {1};
  s.dual_coef = {1};
  s.n_sv = 1;
  s.n_features = 1;
  // Two entries stand for two classes. They sum to n_sv, and a larger sum would be refused when
  // the node is built.
  s.n_support = {1, 0};
  return s;
}

// The rule is score >= 0 gives label 1: a score of exactly 0 gets 1, and NaN gets 0 because the
// comparison with it is false.
TYPED_TEST(SvmNodeTest, BinaryLabelsComeFromTheSignOfTheScore) {
  const auto node = make<TypeParam>(identity_score(), {"label", "score"});
  const ValueStore store = run_node(*node, Tensor::from_floats(4, 1, {-0.5f, 0.0f, 2.0f, NAN}));
  const Tensor& label = store.values.at("label");
  EXPECT_EQ(label.dtype, DataType::INT64);
  EXPECT_EQ(elements_of(label), (std::vector<double>{0, 1, 1, 0}));
  // Without Platt data the second output is the score column itself.
  EXPECT_EQ(store.values.at("score").dtype, this->kType);
  // Exact comparison is possible as -0.5, 0 and 2 have exact float and double forms and the model
  // multiplies them by 1 only.
  expect_values(store.values.at("score"), {-0.5, 0, 2, kNaN}, 0, "score");
}

TYPED_TEST(SvmNodeTest, BinaryPlattPairIsUnclampedWithTheScoreSignReversed) {
  struct Case {
    const char* what;
    std::vector<double> prob_a, prob_b;
    double a, b;  // the A and B the node must use
  };
  const Case cases[] = {
      {"A and B", {-2.0}, {0.25}, -2.0, 0.25},
      {"empty prob_b reads B = 0", {-1.5}, {}, -1.5, 0.0},
      {"only the first pair is read", {3.0, 7.0}, {-1.0, 9.0}, 3.0, -1.0},
      {"a huge slope is not clamped", {-60.0}, {0.0}, -60.0, 0.0},
  };
  // The scores cover zero, both signs and NaN. NaN must reach both columns of its row, while its
  // label is still 0.
  const std::vector<float> scores = {0.0f, 1.0f, -0.75f, 0.5f, NAN};
  for (const Case& c : cases) {
    ModelArgs s = identity_score();
    s.prob_a = c.prob_a;
    s.prob_b = c.prob_b;
    const auto node = make<TypeParam>(s, {"label", "probabilities"});
    const ValueStore store = run_node(*node, Tensor::from_floats(5, 1, scores));
    std::vector<double> want;
    for (const float score : scores) {
      const double p = 1.0 / (1.0 + std::exp(c.b - c.a * score));
      want.push_back(p);
      want.push_back(1.0 - p);
    }
    const Tensor& probabilities = store.values.at("probabilities");
    EXPECT_EQ(probabilities.dtype, this->kType) << c.what;
    EXPECT_EQ(probabilities.cols, 2) << c.what;
    expect_values(probabilities, want, this->kTol, c.what);
    // The labels are the same in each case because they come from the score and not from the
    // larger probability. With A = 3, B = -1 and score 1, column 0 is about 0.98, yet the label is
    // 1.
    EXPECT_EQ(elements_of(store.values.at("label")), (std::vector<double>{1, 1, 0, 1, 0}))
        << c.what;
  }
  // Score 0 gives [1 / (1 + exp(B)), ...] exactly; with A = -60 and score 1 the pair reaches 0.
  ModelArgs s = identity_score();
  s.prob_a = {-60.0};
  s.prob_b = {0.5};
  const ValueStore store =
      run_node(*make<TypeParam>(s, {"l", "p"}), Tensor::from_floats(2, 1, {0.0f, 1.0f}));
  // The elements are row by row, two per row, so p[0] belongs to score 0 and p[2] is column 0 for
  // score 1. There the exponent is 0.5 + 60, which makes p[2] about 5e-27.
  const auto p = elements_of(store.values.at("p"));
  EXPECT_NEAR(p[0], 1 / (1 + std::exp(0.5)), this->kTol);
  EXPECT_LT(p[2], 1e-7);  // no 1e-7 floor on the binary pair
}

// Coefficients are stored one output after another: (1, 2), (0, -1), (3, 3). For the row (1, 1)
// the products are 3, -1 and 6, and only the first output has an intercept, giving 13, -1, 6.
TYPED_TEST(SvmNodeTest, LinearPathGivesTheBiasOnlyToOutputsItCovers) {
  ModelArgs s;
  s.coefficients = {1, 2, 0, -1, 3, 3};
  s.intercept = {10};  // shorter than the three outputs
  s.n_features = 2;
  s.n_outputs = 3;
  const ValueStore store =
      run_node(*make<TypeParam>(s, {"scores"}), Tensor::from_floats(2, 2, {1, 1, 2, -1}));
  const Tensor& scores = store.values.at("scores");
  EXPECT_EQ(scores.cols, 3);
  expect_values(scores, {13, -1, 6, 10, 1, 3}, this->kTol, "scores");
}

TYPED_TEST(SvmNodeTest, ThreeClassesWithoutPlattDataGiveOneDecisionPerDualRow) {
  // Three classes, one support vector each, two dual rows over all support vectors: each output
  // is its row's sum over every support vector, with no pairwise vote.
  ModelArgs s;
  // The class sizes name three classes, but with prob_a empty the node stays on the plain kernel
  // path and returns n_outputs = 2 columns.
  s.kind = SVMKind::KERNEL;
  s.support_vectors = {1, 0, 0, 1, 1, 1};
  s.dual_coef = {1, -1, 0.5, 2, 1, -3};
  s.intercept = {0.25, -0.5};
  s.n_sv = 3;
  s.n_features = 2;
  s.n_outputs = 2;
  s.n_support = {1, 1, 1};
  const ValueStore store =
      run_node(*make<TypeParam>(s, {"label", "scores"}), Tensor::from_floats(1, 2, {2, 3}));
  // K = [2, 3, 5].
  expect_values(store.values.at("scores"), {0.25 + 2 - 3 + 2.5, -0.5 + 4 + 3 - 15}, this->kTol,
                "scores");
  // With several scores the label is the index of the largest: 1.75 against -8.5 gives 0.
  EXPECT_EQ(elements_of(store.values.at("label")), (std::vector<double>{0}));
}

// Three classes with one support vector each on a line; the LINEAR kernel makes K = x * sv.
ModelArgs three_classes(std::vector<double> prob_a, std::vector<double> prob_b) {
  // One support vector per class makes support vector index and class index the same, which
  // three_class_decisions relies on when it uses K[i] for class i. The two must be changed
  // together.
  ModelArgs s;
  s.kind = SVMKind::KERNEL;
  s.support_vectors = {1, 2, 3};
  s.dual_coef = {1, 1, -1, 1, 1, 1};  // rows k - 1 = 2 of n_sv = 3
  s.intercept = {0.5, -0.25, 0.125};
  s.n_sv = 3;
  s.n_features = 1;
  s.n_outputs = 1;  // overridden by the class count
  s.n_support = {1, 1, 1};
  s.prob_a = std::move(prob_a);
  s.prob_b = std::move(prob_b);
  return s;
}

// The pair decisions of three_classes at input x, pairs (0,1), (0,2), (1,2).
std::vector<double> three_class_decisions(double x) {
  // Example for x = -1: K is (-1, -2, -3), so the decisions are 0.5 - 3 = -2.5, then -0.25 - 1 + 3
  // = 1.75, and 0.125 - 5 = -4.875.
  const double K[3] = {x, 2 * x, 3 * x};
  // dec(i, j) = b + dual[j - 1][i] K_i + dual[i][j] K_j.
  return {0.5 + 1 * K[0] + 1 * K[1], -0.25 + 1 * K[0] + (-1) * K[2], 0.125 + 1 * K[1] + 1 * K[2]};
}

TYPED_TEST(SvmNodeTest, ProbabilityPathScalesPairsWithPlattOrTheirSign) {
  // One prob_a value: pair (0,1) is Platt-scaled, the others become 0.9999999 or 1e-7 by the sign
  // of their decision value. Checked against the coupling applied to those pair values.
  for (const double x : {-1.0, 0.3}) {
    const auto node = make<TypeParam>(three_classes({-1.25}, {0.5}), {"label", "probabilities"});
    EXPECT_EQ(node->impl().n_outputs(), 3);
    const ValueStore store = run_node(*node, Tensor::from_floats(1, 1, {static_cast<float>(x)}));
    // The cast matters for 0.3, which float can't hold exactly. The node receives the rounded
    // value, so the expected decisions must start from the same one.
    const auto dec = three_class_decisions(static_cast<float>(x));
    const double q01 = 1.0 / (1.0 + std::exp(dec[0] * -1.25 + 0.5));
    const double q02 = dec[1] > 0 ? 0.9999999 : 1e-7;
    const double q12 = dec[2] > 0 ? 0.9999999 : 1e-7;
    // Row by row, with q above the diagonal and 1 - q mirrored below it. The zeros on the diagonal
    // are placeholders that the coupling doesn't read.
    const std::vector<double> r = {0, q01, q02, 1 - q01, 0, q12, 1 - q02, 1 - q12, 0};
    std::vector<double> want(3);
    zyvo::rt::impl::multiclass_probability(3, r.data(), want.data());
    const Tensor& probabilities = store.values.at("probabilities");
    EXPECT_EQ(probabilities.dtype, this->kType);
    expect_values(probabilities, want, sizeof(TypeParam) == 8 ? 1e-12 : 1e-5, "x");
    int best = 0;
    // On the probability path the label is the class with the largest coupled probability, unlike
    // the binary case, where the score's sign decides. The strict comparison keeps the lower class
    // on a tie.
    for (int c = 1; c < 3; ++c) best = want[c] > want[best] ? c : best;
    EXPECT_EQ(elements_of(store.values.at("label")), (std::vector<double>{double(best)}));
  }
}

// The two models differ only in the post transform and in the zeros written out in prob_b. Exact
// equality of the outputs therefore shows that SOFTMAX was not applied and that missing B values
// act as 0.
TYPED_TEST(SvmNodeTest, ProbabilityPathIgnoresThePostTransformAndShortProbB) {
  ModelArgs with = three_classes({-1.0, 0.5, 2.0}, {0.25});  // prob_b shorter: B = 0 beyond it
  with.post_transform = PostTransform::SOFTMAX;
  ModelArgs plain = three_classes({-1.0, 0.5, 2.0}, {0.25, 0.0, 0.0});
  const ValueStore a =
      run_node(*make<TypeParam>(with, {"p"}), Tensor::from_floats(2, 1, {0.2f, -0.7f}));
  const ValueStore b =
      run_node(*make<TypeParam>(plain, {"p"}), Tensor::from_floats(2, 1, {0.2f, -0.7f}));
  EXPECT_EQ(elements_of(a.values.at("p")), elements_of(b.values.at("p")));
}

// For x = 0.5 the two scores are 0.5 and -0.5, so softmax gives 1 / (1 + exp(-1)), about 0.731,
// and 0.269.
TYPED_TEST(SvmNodeTest, PostTransformsOnTheKernelPath) {
  // SOFTMAX over two decision values; SIGMOID_BINARY over one score gets a two-column buffer.
  ModelArgs two;
  two.kind = SVMKind::KERNEL;
  two.support_vectors = {1};
  two.dual_coef = {1, -1};
  two.n_sv = 1;
  two.n_features = 1;
  two.n_outputs = 2;
  two.post_transform = PostTransform::SOFTMAX;
  const ValueStore soft = run_node(*make<TypeParam>(two, {"p"}), Tensor::from_floats(1, 1, {0.5f}));
  const double e = std::exp(-1.0);
  expect_values(soft.values.at("p"), {1 / (1 + e), e / (1 + e)}, this->kTol, "softmax");

  ModelArgs one = identity_score();
  one.post_transform = PostTransform::SIGMOID_BINARY;
  const auto node = make<TypeParam>(one, {"label", "probabilities"});
  // The model asks for one output, yet the node reports two, because SIGMOID_BINARY widens a
  // single score s to the pair (1 - sigmoid(s), sigmoid(s)).
  EXPECT_EQ(node->impl().n_outputs(), 2);
  const ValueStore binary = run_node(*node, Tensor::from_floats(2, 1, {1.0f, -2.0f}));
  const double s1 = 1 / (1 + std::exp(-1.0)), s2 = 1 / (1 + std::exp(2.0));
  expect_values(binary.values.at("probabilities"), {1 - s1, s1, 1 - s2, s2}, this->kTol, "pair");
  EXPECT_EQ(elements_of(binary.values.at("label")), (std::vector<double>{1, 0}));
}

// One name receives the whole score matrix. Two names receive the label and then the scores. With
// three names each takes one score column in order, and a name beyond the last column is not
// stored.
TYPED_TEST(SvmNodeTest, OutputNamesDecideWhatIsStored) {
  ModelArgs s;
  s.coefficients = {1, 2};
  s.n_features = 1;
  s.n_outputs = 2;
  const Tensor x = Tensor::from_floats(2, 1, {1, 3});
  const ValueStore one = run_node(*make<TypeParam>(s, {"all"}), x);
  EXPECT_EQ(one.values.at("all").cols, 2);
  const ValueStore three = run_node(*make<TypeParam>(s, {"a", "b", "c"}), x);
  EXPECT_EQ(elements_of(three.values.at("a")), (std::vector<double>{1, 3}));
  EXPECT_EQ(elements_of(three.values.at("b")), (std::vector<double>{2, 6}));
  EXPECT_EQ(three.values.count("c"), 0u);
  // Equal names: the label is what remains.
  const ValueStore same =
      run_node(*make<TypeParam>(identity_score(), {"y", "y"}), Tensor::from_floats(1, 1, {2}));
  // The type tells the two outputs apart: the label is INT64, whereas the score would have the
  // model's floating type.
  EXPECT_EQ(same.values.at("y").dtype, DataType::INT64);
  // No rows: every output is stored with zero rows.
  const ValueStore empty =
      run_node(*make<TypeParam>(identity_score(), {"l", "s"}), Tensor::from_floats(0, 1, {}));
  EXPECT_EQ(empty.values.at("l").rows, 0);
  EXPECT_EQ(empty.values.at("s").rows, 0);
}

// A model without coefficients or support vectors scores 0, and 0 counts as non-negative, hence
// label 1. The width check doesn't apply here: width 2 is accepted although n_features is 0.
TYPED_TEST(SvmNodeTest, NoBodyScoresZeroAndLabelsOneWhateverTheInputWidth) {
  for (const int width : {0, 2}) {
    const auto node = make<TypeParam>(ModelArgs{}, {"label", "score"});
    ValueStore store;
    if (width == 0) {
      // With no input to read, the row count can only come from the 3 passed to execute.
      node->inputs = {};
    } else {
      store.values["x"] = Tensor::from_floats(3, width, std::vector<float>(3 * width, 7.0f));
    }
    ASSERT_TRUE(node->execute(store, 3).ok()) << width;
    EXPECT_EQ(elements_of(store.values.at("label")), (std::vector<double>{1, 1, 1})) << width;
    EXPECT_EQ(elements_of(store.values.at("score")), (std::vector<double>{0, 0, 0})) << width;
  }
}

TYPED_TEST(SvmNodeTest, AnotherInputWidthFailsWithInvalidArgument) {
  const auto node = make<TypeParam>(identity_score(), {"label", "score"});
  ValueStore store;
  store.values["x"] = Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6});
  const auto status = node->execute(store, 2);
  ASSERT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT,
                               "zyvo: svm input has 3 features, model expects 1"));
  // The failure must come before anything is stored, so that a failed run leaves no partial
  // outputs behind.
  EXPECT_EQ(store.values.count("label"), 0u);
}

TYPED_TEST(SvmNodeTest, ListsTooShortForTheCountsAreRefused) {
  struct Case {
    const char* what;
    ModelArgs args;
    const char* message;
  };
  ModelArgs linear;
  linear.coefficients = {1, 2, 3};
  linear.n_features = 2;
  linear.n_outputs = 2;
  // n_sv is raised while support_vectors keeps its single value. The dual coefficients are
  // extended to fit, so that the support vectors are the only list too short.
  ModelArgs vectors = identity_score();
  vectors.n_sv = 2;
  vectors.dual_coef = {1, 1};
  ModelArgs dual = identity_score();
  dual.n_outputs = 2;
  ModelArgs negative = three_classes({1}, {});
  // The entries sum to 2, which is within the three support vectors, so only the check on each
  // entry's sign can refuse this model.
  negative.n_support = {2, -1, 1};
  ModelArgs over = three_classes({1}, {});
  over.n_support = {2, 1, 1};
  ModelArgs pairs = three_classes({1}, {});
  // On the probability path the needed size is (classes - 1) x n_sv = 2 x 3 = 6, not n_outputs x
  // n_sv, which would be 3 here. Five values are therefore one too few.
  pairs.dual_coef.pop_back();
  ModelArgs wide = identity_score();
  wide.n_outputs = 3;
  // Three outputs times one support vector need three values, so the size check passes and the
  // refusal comes from the post transform.
  wide.dual_coef = {1, 1, 1};
  wide.post_transform = PostTransform::SIGMOID_BINARY;
  ModelArgs counts;
  counts.n_features = -1;
  const Case cases[] = {
      {"coefficients", linear,
       "zyvo: svm coefficients has 3 values, the model needs 4 (outputs x features 2 x 2)"},
      {"support vectors", vectors,
       "zyvo: svm support_vectors has 1 values, the model needs 2 (support vectors x features 2 "
       "x 1)"},
      {"dual rows", dual,
       "zyvo: svm dual_coefficients has 1 values, the model needs 2 (outputs x support vectors 2 "
       "x 1)"},
      {"negative class size", negative, "zyvo: svm n_support entry 1 is -1"},
      {"class sizes beyond n_sv", over,
       "zyvo: svm n_support sums to 4, more than the 3 support vectors"},
      {"pair rows", pairs,
       "zyvo: svm dual_coefficients has 5 values, the model needs 6 (classes - 1 x support "
       "vectors 2 x 3)"},
      {"SIGMOID_BINARY over three scores", wide,
       "zyvo: svm SIGMOID_BINARY needs one or two scores per row, the model has 3"},
      {"negative count", counts,
       "zyvo: svm has a negative count (features -1, support vectors 0, outputs 1)"},
  };
  for (const Case& c : cases) {
    // ADD_FAILURE doesn't throw, so a model that is wrongly accepted is reported and the loop goes
    // on. The whole message is compared, so rewording one in the node means updating it here.
    try {
      make<TypeParam>(c.args, {"y"});
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

// The node converts a double model's FLOAT32 input a block of rows at a time (a float model reads
// it in place): batches of one full block and of two blocks and a part, with NaN, infinities and
// the other edge values among the inputs, give every row of every output what it gets alone, on
// the linear, kernel (binary with Platt data, and one-vs-one) and probability paths.
TYPED_TEST(SvmNodeTest, BlocksOfRowsLandWhereTheyBelong) {
  constexpr int F = 200, n_sv = 12;
  // The row counts below are built from this value: one fills a block exactly, the other leaves
  // five rows over after two blocks. A fixed number would stop testing those boundaries if the
  // block size changed.
  const int block = zyvo::rt::impl::row_block_size(1 << 20, F, sizeof(double));
  // Room for 12 support vectors of 200 features and for three dual rows of 12. The cases below
  // take prefixes of these lists. Sine and cosine give repeatable values within [-1, 1].
  std::vector<double> vectors(n_sv * F), duals(3 * n_sv);
  for (size_t i = 0; i < vectors.size(); ++i) vectors[i] = std::sin(0.9 * i);
  for (size_t i = 0; i < duals.size(); ++i) duals[i] = std::cos(1.7 * i);
  struct Case {
    const char* what;
    ModelArgs args;
    std::vector<std::string> outputs;
  };
  std::vector<Case> cases;
  {
    ModelArgs s;
    s.coefficients.assign(vectors.begin(), vectors.begin() + 3 * F);
    s.intercept = {0.5, -0.5, 0.25};
    s.n_features = F;
    s.n_outputs = 3;
    cases.push_back({"linear, three outputs", s, {"label", "scores"}});
  }
  ModelArgs kernel;
  kernel.kind = SVMKind::KERNEL;
  kernel.kernel = KernelType::RBF;
  // Small enough to keep the kernel from vanishing: for inputs within [-1, 1] the squared distance
  // over 200 features is at most 800, so the exponent stays at -8 or above.
  kernel.gamma = 0.01;
  kernel.support_vectors = vectors;
  kernel.n_sv = n_sv;
  kernel.n_features = F;
  {
    ModelArgs s = kernel;
    s.dual_coef.assign(duals.begin(), duals.begin() + n_sv);
    s.intercept = {0.1};
    s.n_support = {5, 7};
    s.prob_a = {-1.5};
    s.prob_b = {0.05};
    cases.push_back({"binary with Platt data", s, {"label", "probabilities"}});
  }
  // The same model is run twice, and the presence of prob_a alone moves it to the probability
  // path. That path needs two dual rows, 24 values, and accepts the 36 given, since the size check
  // only refuses lists that are too short.
  for (const bool platt : {false, true}) {
    ModelArgs s = kernel;
    s.kernel = KernelType::POLY;
    s.dual_coef = duals;
    s.intercept = {0.1, -0.2, 0.3};
    s.n_support = {3, 4, 5};
    s.n_outputs = 3;
    if (platt) {
      s.prob_a = {-1.2, -0.8, -1.5};
      s.prob_b = {0.1, 0.0, -0.2};
    }
    cases.push_back({platt ? "three classes, probabilities" : "three classes, one-vs-one",
                     s,
                     {"label", "scores"}});
  }
  for (const Case& c : cases) {
    const auto node = make<TypeParam>(c.args, c.outputs);
    for (const int rows : {block, 2 * block + 5}) {
      zyvo::rt::testing::expect_batch_rows_equal_lone_rows(
          *node, zyvo::rt::testing::float_rows_with_edges(rows, F, 41, -1.0, 1.0),
          std::string(c.what) + ", " + std::to_string(rows) + " rows");
    }
  }
}

}  // namespace
}  // namespace svm_node_test
