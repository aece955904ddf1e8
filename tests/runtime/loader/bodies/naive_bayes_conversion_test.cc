// Conversion of naive Bayes bodies: variants, precision, class and feature counts, the optional
// scalars, and the refusals of unresolvable or short tables.
#include "runtime/loader/bodies/naive_bayes_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "runtime/graph/value_store.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/naive_bayes/naive_bayes_node.h"

namespace naive_bayes_conversion_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::impl::NaiveBayesNode;
using zyvo::rt::impl::ValueStore;

// Parses the body text inside a fixed node named 'nb', with input 'x' and outputs 'label' and 'p',
// then calls the naive Bayes converter directly. The tests rely on these names, both for keys in
// the value store and for the node name in error messages. The limits object is not passed to the
// converter; it is a named local, so it stays alive until the conversion has returned.
std::unique_ptr<zyvo::rt::impl::GraphNode> convert(const std::string& body) {
  const zyvo::rt::impl::LoadLimits limits(static_cast<uint64_t>(body.size()));
  return zyvo::rt::impl::convert_naive_bayes(
      parse_text<zyvo::Node>("name: 'nb' inputs { name { value: 'x' } } outputs { name: 'label' "
                             "} outputs { name: 'p' } naive_bayes { " +
                             body + " }"),
      {});
}

// The cast is to a reference, so a node of another type throws std::bad_cast and fails the test
// instead of giving a null pointer. The result refers into the node, so the unique_ptr must
// outlive it.
const NaiveBayesNode::Impl& impl_of(const std::unique_ptr<zyvo::rt::impl::GraphNode>& node) {
  return dynamic_cast<const NaiveBayesNode&>(*node).impl();
}

// Two values make two classes, and equal priors leave the label to be decided by the likelihoods
// alone. The trailing space lets a variant's text be appended directly.
const std::string kTwoPriors = "class_log_priors { tensor { float32_data { values: [0, 0] } } } ";

TEST(ConvertNaiveBayesTest, VariantsGiveTheirFeatureCounts) {
  struct Case {
    std::string body;
    int n_classes, n_features;
  };
  // The class count is the number of priors, and the feature count follows from the variant's
  // tables: six means over two classes give three features, and a categorical body has one feature
  // per category_offset entry, here two. The last row has no priors, so its single value must give
  // 0 features and not a division by zero classes.
  const Case cases[] = {
      {kTwoPriors, 2, 0},
      {kTwoPriors + "gaussian { means { tensor { float32_data { values: [0, 1, 2, 3, 4, 5] } } } "
                    "variances { tensor { float32_data { values: [1, 1, 1, 1, 1, 1] } } } }",
       2, 3},
      {kTwoPriors + "multinomial { feature_log_prob { tensor { float32_data { values: [0, 0, 0, "
                    "0, 0] } } } }",
       2, 2},  // five values over two classes: integer division
      {kTwoPriors + "bernoulli { feature_log_prob { tensor { float32_data { values: [0, 0] } } } }",
       2, 1},
      {kTwoPriors + "categorical { category_log_prob { tensor { float32_data { values: [0, 0, 0, "
                    "0, 0, 0] } } } category_offset: [0, 2] category_count: [2, 1] }",
       2, 2},
      {"class_log_priors { tensor { float32_data { } } } multinomial { feature_log_prob { tensor "
       "{ float32_data { values: [1] } } } }",
       0, 0},
  };
  for (const Case& c : cases) {
    const auto node = convert(c.body);
    EXPECT_EQ(impl_of(node).n_classes(), c.n_classes) << c.body;
    EXPECT_EQ(impl_of(node).n_features(), c.n_features) << c.body;
  }
}

TEST(ConvertNaiveBayesTest, FloatOrDoublePriorsChooseThePrecisionButNotTheOutputs) {
  // Only the priors are double here; the means and variances stay float, so a FLOAT64 result shows
  // that the priors decide.
  const auto wide = convert(
      "class_log_priors { tensor { type { dtype: FLOAT64 } float64_data { values: [-1, "
      "-2] } } } gaussian { means { tensor { float32_data { values: [0, 0] } } } "
      "variances { tensor { float32_data { values: [1, 1] } } } }");
  EXPECT_EQ(impl_of(wide).dtype(), DataType::FLOAT64);
  const auto narrow = convert(kTwoPriors);
  EXPECT_EQ(impl_of(narrow).dtype(), DataType::FLOAT32);
  // The double model still publishes FLOAT32 labels and probabilities.
  ValueStore store;
  // One row with one feature, matching the two means spread over two classes.
  store.values["x"] = Tensor(1, 1, 0.5f);
  // The assertion ends the test on a failed run, since the lookups below need the outputs to have
  // been stored.
  ASSERT_TRUE(wide->execute(store, 1).ok());
  EXPECT_EQ(store.values.at("label").dtype, DataType::FLOAT32);
  EXPECT_EQ(store.values.at("p").dtype, DataType::FLOAT32);
  // Both classes have mean 0 and variance 1, so their likelihoods are equal and the prior decides:
  // -1 beats -2, which gives class 0.
  EXPECT_EQ(store.values.at("label").get(0, 0), 0);
}

TEST(ConvertNaiveBayesTest, OptionalScalarsAreReadOnlyWhenPresent) {
  // A string epsilon is NaN: every Gaussian log-likelihood is NaN, so probabilities are NaN and
  // the label is 0. Without it the default 1e-9 gives finite values.
  const std::string gaussian =
      "gaussian { means { tensor { float32_data { values: [0, 1] } } } variances { tensor { "
      "float32_data { values: [1, 1] } } } ";
  // The shared text leaves the gaussian block open, so each variant must close it, after adding
  // its own scalar if it has one.
  const auto nan = convert(kTwoPriors + gaussian + "variance_epsilon { string_value: 'e' } }");
  const auto plain = convert(kTwoPriors + gaussian + "}");
  // Each model runs on its own store, so the outputs of one cannot hide those of the other.
  ValueStore a, b;
  a.values["x"] = Tensor(1, 1, 0.9f);
  b.values["x"] = Tensor(1, 1, 0.9f);
  ASSERT_TRUE(nan->execute(a, 1).ok());
  ASSERT_TRUE(plain->execute(b, 1).ok());
  EXPECT_TRUE(std::isnan(a.values.at("p").get(0, 1)));
  EXPECT_EQ(a.values.at("label").get(0, 0), 0);
  // The input 0.9 lies 0.1 from the mean of class 1 and 0.9 from that of class 0. Variances and
  // priors are equal, so the squared distances 0.01 and 0.81 decide for class 1. A label of 1 also
  // tells this result apart from the 0 that NaN gives.
  EXPECT_EQ(b.values.at("label").get(0, 0), 1);
  // A Bernoulli threshold of 1: the value 0.9 is absent.
  const auto bernoulli =
      convert(kTwoPriors +
              "bernoulli { feature_log_prob { tensor { float32_data { values: [-0.1, -2] } } } "
              "binarize_threshold { int_value: 1 } }");
  // Absent scores log(1 - exp(p)): about -2.35 for class 0 (p = -0.1) and about -0.15 for class 1
  // (p = -2). If 0.9 counted as present, class 0 would win with -0.1 against -2, so the label
  // shows which side of the threshold was taken.
  ValueStore c;
  c.values["x"] = Tensor(1, 1, 0.9f);
  ASSERT_TRUE(bernoulli->execute(c, 1).ok());
  EXPECT_EQ(c.values.at("label").get(0, 0), 1);  // absent favours the class that rarely has it
}

TEST(ConvertNaiveBayesTest, UnresolvableAndShortTablesFailNamingTheNode) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first three rows lack a required table: no priors, no variances, and a reference to an id
  // that no entry provides. The fourth needs 2 classes x 2 features = 4 variances and has 1. In
  // the last, six values over two classes leave 3 categories per class, so offset 3 with count 1
  // would end at 4, past the range.
  const Case cases[] = {
      {"", "graph_loader: TensorValue not resolvable"},
      {kTwoPriors + "gaussian { means { tensor { float32_data { values: [0, 0] } } } }",
       "graph_loader: TensorValue not resolvable"},
      {"class_log_priors { tensor { float64_data { values: [0] } } } multinomial { "
       "feature_log_prob { tensor_ref { id: 'gone' } } }",
       "graph_loader: TensorValue not resolvable"},
      {kTwoPriors + "gaussian { means { tensor { float32_data { values: [0, 0, 0, 0] } } } "
                    "variances { tensor { float32_data { values: [1] } } } }",
       "zyvo: naive Bayes node 'nb': variances has 1 values, the model needs 4"},
      {kTwoPriors + "categorical { category_log_prob { tensor { float32_data { values: [0, 0, 0, "
                    "0, 0, 0] } } } category_offset: [0, 3] category_count: [2, 1] }",
       "zyvo: naive Bayes node 'nb': categories of feature 1 (offset 3, count 1) leave the 3 "
       "categories of a class"},
  };
  for (const Case& c : cases) {
    try {
      convert(c.body);
      // This failure is not fatal, so the remaining rows still run. An exception other than
      // std::runtime_error is not caught here and fails the test.
      ADD_FAILURE() << c.body << " converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.body;
    }
  }
}

}  // namespace
}  // namespace naive_bayes_conversion_test
