// Conversion of linear bodies: counts from the coefficient shape, the precision decision, the
// intercept, the transform mapping, and the bodies refused at load.
#include "runtime/loader/bodies/linear_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/linear/linear_node.h"

namespace zyvo::rt::impl {
namespace linear_conversion_test {
namespace {

// Through the loader's dispatch by body kind, as a model load converts it.
std::unique_ptr<GraphNode> convert(const std::string& body, const DenseEntryMap& entries) {
  // The constants collected during the conversion are dropped on return, as the tests need only
  // the node and its scores.
  ConstantMap constants;
  return convert_node_impl(parse_text<zyvo::Node>("name: 'm' linear { " + body + " }"), constants,
                           entries);
}

// compute() on one row of the model's own precision.
std::vector<double> scores(const LinearNode::Impl& impl, const std::vector<double>& row) {
  // The number of outputs can be 0, as for a [0, 3] coefficient tensor; the result is then an
  // empty vector.
  const int cols = impl.n_outputs();
  std::vector<double> out;
  // Input and result both use the model's own element type. The float results are widened to
  // double afterwards, which is exact, so the caller can still compare them at float precision.
  if (impl.dtype() == DataType::FLOAT64) {
    std::vector<double> result(cols);
    impl.compute(row.data(), 1, result.data());
    out.assign(result.begin(), result.end());
  } else {
    const std::vector<float> x(row.begin(), row.end());
    std::vector<float> result(cols);
    impl.compute(x.data(), 1, result.data());
    out.assign(result.begin(), result.end());
  }
  return out;
}

// Each case checks counts, precision and transform and then scores one row, so values laid out
// wrongly are caught even when the counts are right.
TEST(LinearConvertTest, CountsPrecisionInterceptAndTransform) {
  zyvo::Tensor entry = parse_text<zyvo::Tensor>(
      "type { dtype: FLOAT32 shape: [2, 2] } float32_data { values: [1, 2, 3, 4] }");
  // The map holds a pointer to entry, which therefore has to live as long as the conversions
  // below.
  const DenseEntryMap entries = {{"w", &entry}};
  // 0.1f widened to double is about 0.1000000015, not 0.1. The mixed-type case expects this value,
  // which shows that a FLOAT32 intercept is widened from its stored float.
  const double tenth_f = static_cast<double>(0.1f);
  struct Case {
    std::string body;
    DataType dtype;
    int features, outputs;
    PostTransform transform;
    std::vector<double> row, want;
  };
  // A shape of [n] is read as one row of n features: row (1, 1) with coefficients 1, 2 and
  // intercept 0.5 gives 3.5. With 'w' the row (1, -1) gives 1 - 2 and 3 - 4, both -1. Coefficients
  // that are missing or do not resolve leave no features and one output, whose score is the
  // intercept or 0, and SIGMOID turns 0 into 0.5. Surplus values are ignored, so 1 + 2 + 1 = 4.
  // The unknown transform 42 acts as IDENTITY.
  const std::vector<Case> cases = {
      {"coefficients { tensor { type { shape: [2] } float32_data { values: [1, 2] } } }"
       "intercept { tensor { float32_data { values: [0.5] } } }",
       DataType::FLOAT32,
       2,
       1,
       PostTransform::IDENTITY,
       {1, 1},
       {3.5}},
      {"coefficients { tensor { type { shape: [1, 2] } float32_data { values: [1, 2] } } }"
       "intercept { tensor { float32_data { values: [0.5] } } }",
       DataType::FLOAT32,
       2,
       1,
       PostTransform::IDENTITY,
       {1, 1},
       {3.5}},
      {"coefficients { tensor_ref { id: 'w' } }",
       DataType::FLOAT32,
       2,
       2,
       PostTransform::IDENTITY,
       {1, -1},
       {-1, -1}},
      // Three dimensions: no features, one output, the intercept alone.
      {"coefficients { tensor { type { shape: [2, 2, 1] } float32_data { values: [1, 2, 3, 4] } } }"
       "intercept { tensor { float32_data { values: [7, 8] } } }",
       DataType::FLOAT32,
       0,
       1,
       PostTransform::IDENTITY,
       {},
       {7}},
      {"intercept { tensor { float32_data { values: [0.25, 9] } } }",
       DataType::FLOAT32,
       0,
       1,
       PostTransform::IDENTITY,
       {},
       {0.25}},
      {"post_transform: SIGMOID", DataType::FLOAT32, 0, 1, PostTransform::SIGMOID, {}, {0.5}},
      {"coefficients { tensor_ref { id: 'absent' } } post_transform: SIGMOID",
       DataType::FLOAT32,
       0,
       1,
       PostTransform::SIGMOID,
       {},
       {0.5}},
      // FLOAT64 coefficients make the intercept double too, whatever its own type.
      {"coefficients { tensor { type { dtype: FLOAT64 shape: [1] } float32_data { values: [3] } } }"
       "intercept { tensor { type { dtype: FLOAT32 } float32_data { values: [0.1] } } }",
       DataType::FLOAT64,
       1,
       1,
       PostTransform::IDENTITY,
       {0.1},
       {3 * 0.1 + tenth_f}},
      {"coefficients { tensor { type { shape: [1] } float64_data { values: [0.1] } } }",
       DataType::FLOAT64,
       1,
       1,
       PostTransform::IDENTITY,
       {1},
       {0.1}},
      {"coefficients { tensor { type { dtype: FLOAT64 shape: [1] }"
       " raw_data: '\\000\\000\\000\\000\\000\\000\\000@' } }",
       DataType::FLOAT64,
       1,
       1,
       PostTransform::IDENTITY,
       {3},
       {6}},
      // Longer lists than the shape asks for stay legal.
      {"coefficients { tensor { type { shape: [1, 2] } float32_data { values: [1, 2, 3] } } }"
       "intercept { tensor { float32_data { values: [1, 2, 3] } } }",
       DataType::FLOAT32,
       2,
       1,
       PostTransform::IDENTITY,
       {1, 1},
       {4}},
      // One coefficient row with SIGMOID_BINARY: a pair from the score in column 0.
      {"coefficients { tensor { type { shape: [1] } float32_data { values: [1] } } }"
       "post_transform: SIGMOID_BINARY",
       DataType::FLOAT32,
       1,
       2,
       PostTransform::SIGMOID_BINARY,
       {0},
       {0.5, 0.5}},
      {"coefficients { tensor { type { shape: [1] } float32_data { values: [1] } } }"
       "post_transform: CAUCHIT",
       DataType::FLOAT32,
       1,
       1,
       PostTransform::CAUCHIT,
       {0},
       {0.5}},
      {"coefficients { tensor { type { shape: [1] } float32_data { values: [1] } } }"
       "post_transform: 42",
       DataType::FLOAT32,
       1,
       1,
       PostTransform::IDENTITY,
       {2},
       {2}},
      {"coefficients { tensor { type { shape: [0, 3] } } }",
       DataType::FLOAT32,
       3,
       0,
       PostTransform::IDENTITY,
       {1, 2, 3},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto node = convert(c.body, entries);
    const auto* linear = dynamic_cast<const LinearNode*>(node.get());
    // Ends the test if the dispatch built another node type, because linear is dereferenced on the
    // next line.
    ASSERT_NE(linear, nullptr);
    const LinearNode::Impl& impl = linear->impl();
    EXPECT_EQ(impl.dtype(), c.dtype);
    EXPECT_EQ(impl.n_features(), c.features);
    EXPECT_EQ(impl.n_outputs(), c.outputs);
    EXPECT_EQ(impl.post_transform(), c.transform);
    const std::vector<double> got = scores(impl, c.row);
    // Has to be fatal: the loop indexes want by the length of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Both macros allow four units in the last place of their type. A FLOAT64 model is held to
      // double precision, which would expose a detour through float; a float model can only be
      // compared after narrowing.
      if (c.dtype == DataType::FLOAT64) {
        EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
      } else {
        EXPECT_FLOAT_EQ(static_cast<float>(got[i]), static_cast<float>(c.want[i])) << i;
      }
    }
  }
}

// Every body here has to fail while loading, with the exact message, since the counts in it tell
// which check fired.
TEST(LinearConvertTest, BodiesThatCannotBeScoredAreRefused) {
  const DenseEntryMap entries;
  // Only the shape and size messages share this prefix. The messages about values, intercept and
  // transform put a colon after the node name and are written out in full.
  const std::string prefix = "zyvo: linear node 'm' ";
  struct Case {
    std::string body;
    std::string message;
  };
  // A one-dimensional shape is reported with its implied row, so [-1] appears as 1x-1. The shape
  // [-2, 0] is refused although its product is 0, because each dimension is checked by itself. An
  // intercept needs at least one value for each output, so 2 values for 3 rows fail while surplus
  // ones passed above. The last shape holds no values but would give 100,000,000 outputs of four
  // bytes for every row.
  const std::vector<Case> cases = {
      {"coefficients { tensor { type { shape: [-1] } } }",
       prefix + "coefficients: shape 1x-1 has a dimension out of range"},
      {"coefficients { tensor { type { shape: [3000000000] } } }",
       prefix + "coefficients: shape 1x3000000000 has a dimension out of range"},
      {"coefficients { tensor { type { shape: [-2, 0] } } }",
       prefix + "coefficients: shape -2x0 has a dimension out of range"},
      {"coefficients { tensor { type { shape: [65536, 65536] } } }",
       prefix + "coefficients: shape 65536x65536 holds more than 2147483647 elements"},
      {"coefficients { tensor { type { shape: [2, 3] } float32_data { values: [1, 2, 3, 4, 5] } } "
       "}",
       "zyvo: linear node 'm': coefficients hold 5 values, shape 2x3 needs 6"},
      {"coefficients { tensor { type { shape: [3, 1] } float32_data { values: [1, 2, 3] } } }"
       "intercept { tensor { float32_data { values: [1, 2] } } }",
       "zyvo: linear node 'm': intercept holds 2 values, the model has 3 outputs"},
      {"coefficients { tensor { type { shape: [3, 1] } float32_data { values: [1, 2, 3] } } }"
       "post_transform: SIGMOID_BINARY",
       "zyvo: linear node 'm': SIGMOID_BINARY scores at most two coefficient rows, the model "
       "has 3"},
      // Outputs that no values carry: the per-row scores would outgrow the file.
      {"coefficients { tensor { type { shape: [100000000, 0] } } }",
       prefix + "outputs: shape 1x100000000 needs 400000000 bytes, more than the model file "
                "allows (1048576)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      convert(c.body, entries);
      // Reports the case and continues with the next; SCOPED_TRACE above adds the body to the
      // failure.
      ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace linear_conversion_test
}  // namespace zyvo::rt::impl
