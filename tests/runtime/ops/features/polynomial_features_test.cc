// Polynomial features through the registry, on the FLOAT32 and the FLOAT64 path.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/model_loader.h"
#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace polynomial_features_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
class PolynomialFeaturesTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PolynomialFeaturesTest, Precisions);

template <typename T>
Status polynomial(ValueStore& store, int cols, const std::vector<double>& x, Attrs attrs) {
  const int rows = cols == 0 ? 1 : static_cast<int>(x.size()) / cols;
  store.values["x"] = cols == 0 ? Tensor::dense(kPathType<T>, 1, 0) : matrix_of<T>(rows, cols, x);
  return run_feature(store, rows, "PolynomialFeatures", {"x"}, std::move(attrs));
}

TYPED_TEST(PolynomialFeaturesTest, EnumeratedTermsInLexicographicOrder) {
  using T = TypeParam;
  struct Case {
    const char* label;
    Attrs attrs;
    int cols;
    std::vector<double> x;
    std::vector<double> expected;
  } cases[] = {
      // 1, x1, x1^2, x0, x0 x1, x0^2
      {"defaults", {}, 2, {2, 3}, {1, 3, 9, 2, 6, 4}},
      // 1, x1, x0, x0 x1
      {"interaction only", {{"interaction_only", bool_attr(true)}}, 2, {2, 3}, {1, 3, 2, 6}},
      // x2, x2^2, x1, x1 x2, x1^2, x0, x0 x2, x0 x1, x0^2
      {"three columns without bias",
       {{"include_bias", bool_attr(false)}},
       3,
       {2, 3, 5},
       {5, 25, 3, 15, 9, 2, 10, 6, 4}},
      {"min_degree 0 adds the all-zero term",
       {{"min_degree", int_attr(0)}},
       2,
       {2, 3},
       {1, 1, 3, 9, 2, 6, 4}},
      {"max_degree below 0 keeps the bias", {{"max_degree", int_attr(-1)}}, 2, {2, 3}, {1}},
      {"max_degree below 0 without bias",
       {{"max_degree", int_attr(-1)}, {"include_bias", bool_attr(false)}},
       2,
       {2, 3},
       {}},
      {"min_degree above max_degree",
       {{"min_degree", int_attr(3)}, {"max_degree", int_attr(2)}},
       2,
       {2, 3},
       {1}},
      {"NaN reaches only the terms of its column", {}, 2, {kNaN, 3}, {1, 3, 9, kNaN, kNaN, kNaN}},
      {"two rows", {{"include_bias", bool_attr(false)}}, 1, {2, -3}, {2, 4, -3, 9}},
      {"X without columns: the bias", {}, 0, {}, {1}},
      {"X without columns and min_degree 0", {{"min_degree", int_attr(0)}}, 0, {}, {1, 1}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    const Status s = polynomial<T>(store, c.cols, c.x, c.attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, kPathType<T>) << c.label;
    const int rows = c.cols == 0 ? 1 : static_cast<int>(c.x.size()) / c.cols;
    EXPECT_EQ(y.rows, rows) << c.label;
    expect_near_elements(y, c.expected, kPathTolerance<T>, c.label);
  }
}

// The terms as the recursive definition lists them: for each column in turn every exponent from
// 0 up to the remaining degree (0 and 1 with interaction_only), a full vector kept when its sum
// reaches min_degree.
std::vector<std::vector<int>> recursive_terms(int cols, int min_degree, int max_degree,
                                              bool interaction_only, bool include_bias) {
  std::vector<std::vector<int>> terms;
  if (include_bias) terms.push_back(std::vector<int>(cols, 0));
  std::vector<int> chosen;
  std::function<void(int)> visit = [&](int remaining) {
    if (static_cast<int>(chosen.size()) == cols) {
      int sum = 0;
      for (int e : chosen) sum += e;
      if (sum >= min_degree) terms.push_back(chosen);
      return;
    }
    if (remaining < 0) return;
    for (int e = 0; e <= remaining; ++e) {
      if (interaction_only && e > 1) break;
      chosen.push_back(e);
      visit(remaining - e);
      chosen.pop_back();
    }
  };
  visit(max_degree);
  return terms;
}

TEST(PolynomialFeatures, IterativeEnumerationMatchesTheRecursiveDefinition) {
  // Distinct primes make every monomial's value distinct, so values identify terms and order.
  const std::vector<double> primes = {2, 3, 5, 7, 11, 13};
  for (int cols = 1; cols <= 6; ++cols) {
    for (int min_degree = -1; min_degree <= 5; ++min_degree) {
      for (int max_degree = -1; max_degree <= 4; ++max_degree) {
        for (bool interaction_only : {false, true}) {
          for (bool include_bias : {false, true}) {
            const std::string label =
                std::to_string(cols) + " cols, degrees [" + std::to_string(min_degree) + ", " +
                std::to_string(max_degree) + "], interaction " + std::to_string(interaction_only) +
                ", bias " + std::to_string(include_bias);
            std::vector<double> expected;
            for (const std::vector<int>& term :
                 recursive_terms(cols, min_degree, max_degree, interaction_only, include_bias)) {
              double value = 1;
              for (int j = 0; j < cols; ++j) value *= std::pow(primes[j], term[j]);
              expected.push_back(value);
            }
            ValueStore store;
            const Status s = polynomial<double>(
                store, cols, std::vector<double>(primes.begin(), primes.begin() + cols),
                {{"min_degree", int_attr(min_degree)},
                 {"max_degree", int_attr(max_degree)},
                 {"interaction_only", bool_attr(interaction_only)},
                 {"include_bias", bool_attr(include_bias)}});
            ASSERT_TRUE(s.ok()) << label << ": " << s.message();
            expect_elements(store.values.at("y"), expected, label);
          }
        }
      }
    }
  }
}

TYPED_TEST(PolynomialFeaturesTest, ExplicitPowers) {
  using T = TypeParam;
  struct Case {
    const char* label;
    Tensor powers;
    Attrs attrs;
    std::vector<double> expected;  // over x = (2, 3)
  };
  std::vector<Case> cases;
  cases.push_back({"rows (2, 0) and (1, 1) whatever the attributes say",
                   matrix_of<float>(2, 2, {2, 0, 1, 1}),
                   {{"include_bias", bool_attr(true)}, {"interaction_only", bool_attr(true)}},
                   {4, 6}});
  cases.push_back({"1.9 acts as 1, -3 as 0", matrix_of<float>(1, 2, {1.9, -3}), {}, {2}});
  cases.push_back({"NaN and out-of-range exponents count as 0",
                   matrix_of<double>(2, 2, {kNaN, 1, 3e9, 2}),
                   {},
                   {3, 9}});
  cases.push_back(
      {"integer exponents", raw_tensor<int64_t>(DataType::INT64, 1, 2, {3, 2}), {}, {72}});
  cases.push_back(
      {"boolean exponents", raw_tensor<uint8_t>(DataType::BOOL, 1, 2, {1, 0}), {}, {2}});
  cases.push_back(
      {"columns past X's width are ignored", matrix_of<float>(1, 3, {1, 1, 5}), {}, {6}});
  cases.push_back({"missing columns are exponent 0", Tensor(1, 1, 2.0f), {}, {4}});
  cases.push_back({"sparse exponents with their default",
                   Tensor::sparse_csr_f32(2, 2, {2}, {1}, {0, 1, 1}, 1.0f),
                   {},
                   {18, 6}});
  cases.push_back({"zero rows fall back to the enumeration",
                   Tensor::from_floats(0, 2, {}),
                   {},
                   {1, 3, 9, 2, 6, 4}});
  for (Case& c : cases) {
    ValueStore store;
    store.values["p_powers"] = std::move(c.powers);
    Attrs attrs = c.attrs;
    attrs["powers"] = tensor_attr("p_powers");
    const Status s = polynomial<T>(store, 2, {2, 3}, attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    EXPECT_EQ(store.values.at("y").dtype, kPathType<T>) << c.label;
    expect_near_elements(store.values.at("y"), c.expected, kPathTolerance<T>, c.label);
  }
}

// One node over many runs: the terms it keeps for one width are never those of another, and
// exponents that a run computes (not a model constant) are read again on every run, also when a
// run value hides a constant of the same name.
TEST(PolynomialFeatures, OneNodeKeepsTermsPerWidthAndReadsRunExponentsAfresh) {
  register_builtin_operators();
  const auto node_of = [](Attrs attrs) {
    auto node = std::make_unique<OperatorNode>("zyvo.feature", "PolynomialFeatures", attrs);
    node->inputs = {"x"};
    node->outputs = {"y"};
    return node;
  };
  const ConstantMap constants = {
      {"c_powers", std::make_shared<const Tensor>(matrix_of<float>(2, 2, {1, 1, 0, 3}))}};
  const auto run = [&](const OperatorNode& node, std::vector<double> x, const Tensor* powers) {
    ValueStore store(&constants);
    const int cols = static_cast<int>(x.size());
    store.values["x"] = matrix_of<double>(1, cols, x);
    if (powers != nullptr) store.values["c_powers"] = *powers;
    const Status s = node.execute(store, 1);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? store.values.at("y") : Tensor();
  };
  const auto enumerated = node_of({});
  const std::vector<std::vector<double>> widths = {{2, 3}, {2, 3, 5}, {2}, {2, 3}, {2, 3, 5}};
  for (const std::vector<double>& x : widths) {
    ValueStore fresh;
    ASSERT_TRUE(polynomial<double>(fresh, static_cast<int>(x.size()), x, {}).ok());
    const Tensor& expected = fresh.values.at("y");
    const Tensor got = run(*enumerated, x, nullptr);
    const auto* values = static_cast<const double*>(expected.data());
    expect_elements(got, std::vector<double>(values, values + expected.cols),
                    std::to_string(x.size()) + " columns");
  }

  const auto listed = node_of({{"powers", tensor_attr("c_powers")}});
  const Tensor run_powers = matrix_of<float>(1, 2, {2, 1});
  expect_elements(run(*listed, {2, 3}, nullptr), {6, 27}, "the constant");
  expect_elements(run(*listed, {2, 3}, &run_powers), {12}, "a run value hiding it");
  expect_elements(run(*listed, {2, 3}, nullptr), {6, 27}, "the constant again");
  expect_elements(run(*listed, {5, 7}, nullptr), {35, 343}, "the constant, other values");
  const Tensor other_powers = matrix_of<float>(1, 2, {0, 2});
  expect_elements(run(*listed, {2, 3}, &other_powers), {9}, "another run value");
}

TEST(PolynomialFeatures, HoldsTheTermListToItsBoundAndTheOutputToTheWholeRequest) {
  const auto message = [](int cols) {
    return "zyvo.feature/PolynomialFeatures: the terms for " + std::to_string(cols) +
           " input columns need more than the 268435456 bytes a term list may take";
  };
  struct Case {
    const char* label;
    int cols;
    Attrs attrs;
  } cases[] = {
      // Two columns, degrees 1 to 8000: 2 + 3 + ... + 8001 terms, 32 million, and the bias.
      {"many degrees", 2, {{"max_degree", int_attr(8000)}}},
      {"the largest degree",
       2,
       {{"max_degree", int_attr(2147483647)}, {"min_degree", int_attr(2147483647)}}},
      // 6,000 terms of 5,999 factors each: few terms, but 36 million factors.
      {"nearly full interactions",
       6000,
       {{"interaction_only", bool_attr(true)},
        {"min_degree", int_attr(5999)},
        {"max_degree", int_attr(5999)}}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    const Status s = polynomial<float>(store, c.cols, std::vector<double>(c.cols, 1.0), c.attrs);
    EXPECT_THAT(s, StatusIs(ErrorCode::REQUEST_TOO_LARGE, message(c.cols))) << c.label;
    EXPECT_EQ(store.values.count("y"), 0u) << c.label;
  }
  // Within it: degree 2 over 2,000 columns (1 + 2,000 + 2,001,000 terms), and two columns up to
  // degree 1,447 (2 + 3 + ... + 1448 terms and the bias).
  {
    ValueStore store;
    ASSERT_TRUE(polynomial<float>(store, 2000, std::vector<double>(2000, 1.0), {}).ok());
    EXPECT_EQ(store.values.at("y").cols, 2003001);
  }
  {
    ValueStore store;
    ASSERT_TRUE(polynomial<float>(store, 2, {1, 1}, {{"max_degree", int_attr(1447)}}).ok());
    EXPECT_EQ(store.values.at("y").cols, 1049076);
  }
  // A block of one row of a 1,100-row request: where the request answers with the output, its
  // 1,100 rows of 2,003,001 terms are above 2^31 - 1 elements, whatever the block's own rows;
  // where the value only feeds the nodes after it, the block's one row is all it holds.
  const std::vector<std::string> answered = {"y"};
  ValueStore chunk;
  chunk.request_rows = 1100;
  chunk.answer_names = &answered;
  EXPECT_THAT(polynomial<float>(chunk, 2000, std::vector<double>(2000, 1.0), {}),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.feature/PolynomialFeatures: output of 1100 x 2003001 elements "
                       "exceeds 2147483647 elements"));
  const std::vector<std::string> others = {"z"};
  chunk.answer_names = &others;
  ASSERT_TRUE(polynomial<float>(chunk, 2000, std::vector<double>(2000, 1.0), {}).ok());
  EXPECT_EQ(chunk.values.at("y").rows, 1);
}

// A model of the declared inputs `inputs` (protobuf text of its inputs) whose PolynomialFeatures
// node "p" reads `reads` and writes "y", with `attributes` and nodes `before` ahead of it.
std::string polynomial_model_text(const std::string& inputs, const std::string& before,
                                  const std::string& reads, const std::string& attributes) {
  return inputs + "outputs { name: \"y\" type { dtype: FLOAT32 shape: [-1, -1] } }\n" + before +
         "nodes { name: \"p\" domain: \"zyvo.feature\" op: \"PolynomialFeatures\" " + reads +
         " outputs { name: \"y\" } " + attributes + " }\n";
}

LoadedModel load_text(const std::string& text) {
  zyvo::ZYVOModel proto;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto)) << text;
  const std::string bytes = proto.SerializeAsString();
  LoadOptions options;
  options.run_verification = false;
  options.run_warmup = false;
  return load_from_bytes(bytes.data(), bytes.size(), options);
}

// A node declares a double a row for each term its output has wherever the load can tell the
// terms: listed, or enumerated over inputs whose declared shapes fix their widths. What a run
// holds never passes what it declares.
TEST(PolynomialFeatures, DeclaresTheBytesOfItsTermsPerRow) {
  const std::string x300 = "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 300] } }\n";
  const std::string read_x = "inputs { name { value: \"x\" } }";
  struct Case {
    const char* label;
    std::string text;
    uint64_t terms;  // declared, 0 where the load cannot tell
    int cols;        // of the request's "x" (and "z")
  } cases[] = {
      {"degree 2 over 300 declared columns", polynomial_model_text(x300, "", read_x, ""),
       1 + 300 + 300 * 301 / 2, 300},
      {"interaction only",
       polynomial_model_text(x300, "", read_x, "attributes { name: \"interaction_only\" i: 1 }"),
       1 + 300 + 300 * 299 / 2, 300},
      {"degree 3 without the bias over 20 columns",
       polynomial_model_text(
           "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 4, 5] } }\n", "", read_x,
           "attributes { name: \"max_degree\" i: 3 } attributes { name: \"include_bias\" i: 0 }"),
       20 + 20 * 21 / 2 + 20 * 21 * 22 / 6, 20},
      {"two inputs side by side",
       polynomial_model_text(
           "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 2] } }\n"
           "inputs { name: \"z\" type { dtype: FLOAT32 shape: [-1, 3] } }\n",
           "", "inputs { name { value: \"x\" } } inputs { name { value: \"z\" } }", ""),
       1 + 5 + 15, 0},
      {"a width the declaration leaves open",
       polynomial_model_text("inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, -1] } }\n", "",
                             read_x, ""),
       0, 40},
      {"an input read after a node rewrote it",
       polynomial_model_text(x300,
                             "nodes { name: \"s\" domain: \"zyvo.feature\" op: \"Normalizer\" "
                             "inputs { name { value: \"x\" } } outputs { name: \"x\" } }\n",
                             read_x, ""),
       0, 300},
      {"listed terms, whatever the width",
       polynomial_model_text(x300, "", read_x,
                             "attributes { name: \"powers\" tensor_ref { id: \"e\" } }") +
           "tensor_entries { id: \"e\" dense { name: \"e\" type { dtype: INT32 shape: [7, 2] } "
           "int32_data { values: [0, 0, 1, 0, 0, 1, 2, 0, 1, 1, 0, 2, 3, 3] } } }\n",
       7, 300},
  };
  for (const Case& c : cases) {
    const LoadedModel loaded = load_text(c.text);
    const auto& executor = dynamic_cast<const GraphExecutor&>(*loaded.model);
    EXPECT_EQ(executor.fixed_row_bytes(), c.terms * sizeof(double)) << c.label;
    if (c.terms == 0 || c.cols == 0) continue;
    constexpr int kRows = 50;
    TensorMap inputs;
    inputs["x"] = Tensor::dense(DataType::FLOAT32, kRows, c.cols);
    PredictionMemory memory(inputs);
    const TensorMap answer = loaded.model->predict_named(inputs, {});
    ASSERT_EQ(answer.at("y").cols, static_cast<int>(c.terms)) << c.label;
    // Its blocks and its answer together hold no more than the rows' declared values.
    EXPECT_LE(memory.account().total_peak(), kRows * executor.fixed_row_bytes()) << c.label;
  }
}

}  // namespace
}  // namespace polynomial_features_test
}  // namespace zyvo::rt::impl
