/*
 * Checks how an expression tree becomes one float per requested row, for literals, columns and
 * applied user functions. Each test builds a tree, evaluates it against a store of named tensors
 * for n rows, and unwraps a result that holds either the floats or an error status. NaN stands for
 * a missing value throughout. Two failure channels are kept apart: a name that no store holds
 * throws, while a tree nested too deep comes back as a status. User functions reach the evaluation
 * through a context object that must be alive while it runs.
 */
#include "runtime/expr/expression_eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace expression_eval_test {
namespace {

using ::zyvo::rt::testing::raw_tensor;
using ::zyvo::rt::testing::StatusIs;

// NaN compares unequal to itself, so expectations holding it have to go through expect_floats; a
// plain vector comparison would fail even on a correct result.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets the kind only and leaves every payload field at its default, which is why the false literal
// below needs no assignment.
ScalarVal scalar_of(ScalarKind kind) {
  ScalarVal v;
  v.kind = kind;
  return v;
}

std::vector<float> values_of(const ExprResult& result) {
  // The message is evaluated only when the check fails, so std::get<1> is not reached while the
  // result holds floats, where it would throw. An EXPECT is needed because ASSERT cannot be used
  // in a function that returns a value.
  EXPECT_EQ(result.index(), 0u) << std::get<1>(result).message();
  return result.index() == 0 ? std::get<0>(result) : std::vector<float>{};
}

// NaN-aware, bit-exact comparison of float vectors.
void expect_floats(const std::vector<float>& actual, const std::vector<float>& expected,
                   const std::string& label) {
  // Leaves this helper, not the calling test, on a size mismatch; without it the loop could index
  // past the end of actual.
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << label << " row " << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << label << " row " << i;
    }
  }
}

TEST(ExpressionLiteral, TurnsEachKindIntoOneFloatRepeatedPerRow) {
  ScalarVal yes = scalar_of(ScalarKind::BOOL);
  yes.b = true;
  ScalarVal no = scalar_of(ScalarKind::BOOL);
  ScalarVal big_int = scalar_of(ScalarKind::INT64);
  // 2^24 + 1 lies midway between the floats 16777216 and 16777218, and the tie goes to the even
  // one, 16777216.
  big_int.i = 16777217;
  ScalarVal negative_int = scalar_of(ScalarKind::INT64);
  negative_int.i = -3;
  ScalarVal single = scalar_of(ScalarKind::FLOAT);
  single.f = 2.5f;
  ScalarVal wide = scalar_of(ScalarKind::DOUBLE);
  wide.d = 0.1;
  ScalarVal text = scalar_of(ScalarKind::STRING);
  text.s = "12";
  struct Case {
    const char* label;
    ScalarVal value;
    float expected;
  } cases[] = {
      {"bool true", yes, 1.0f},
      {"bool false", no, 0.0f},
      {"int64 rounds to nearest float", big_int, 16777216.0f},
      {"negative int64", negative_int, -3.0f},
      {"float as is", single, 2.5f},
      {"double rounded", wide, static_cast<float>(0.1)},
      {"string is missing, even if numeric", text, kNaN},
      {"default scalar is double zero", ScalarVal{}, 0.0f},
  };
  const ValueStore store;
  for (const Case& c : cases) {
    expect_floats(values_of(eval_expr(*make_literal(c.value), store, 3)),
                  {c.expected, c.expected, c.expected}, c.label);
  }
}

TEST(ExpressionLiteral, ZeroRowsGiveAnEmptyResult) {
  const ValueStore store;
  EXPECT_TRUE(values_of(eval_expr(*make_literal(ScalarVal{}), store, 0)).empty());
}

TEST(ExpressionColumn, ReadsColumnZeroOfEachRowConvertedByElementType) {
  // 2^60 + 2^36 + 1 is nearest to 2^60 + 2^37 as a float; rounding through double first would
  // land on a tie and give 2^60.
  const int64_t tricky = (int64_t{1} << 60) + (int64_t{1} << 36) + 1;
  const float tricky_float = static_cast<float>((int64_t{1} << 60) + (int64_t{1} << 37));
  struct Case {
    const char* label;
    Tensor value;
    // Rows asked of the evaluation, independent of the tensor's own row count: 4 from a two-row
    // tensor gives two values and then two NaN, and 0 gives an empty result. Only the inline 1x1
    // value repeats for every row.
    int n;
    std::vector<float> expected;
  } cases[] = {
      {"float32 matrix", Tensor::from_floats(3, 2, {1, 10, 2, 20, kNaN, 30}), 3, {1, 2, kNaN}},
      {"int64 of three columns",
       raw_tensor<int64_t>(DataType::INT64, 2, 3, {7, 8, 9, tricky, 0, 0}),
       2,
       {7.0f, tricky_float}},
      {"int32", raw_tensor<int32_t>(DataType::INT32, 2, 1, {-5, 16777217}), 2, {-5, 16777216.0f}},
      {"uint64 read as unsigned",
       raw_tensor<uint64_t>(DataType::UINT64, 1, 1, {std::numeric_limits<uint64_t>::max()}),
       1,
       {18446744073709551616.0f}},
      {"bool byte 2 is true", raw_tensor<uint8_t>(DataType::BOOL, 3, 1, {2, 0, 1}), 3, {1, 0, 1}},
      {"float64 rounded",
       raw_tensor<double>(DataType::FLOAT64, 1, 2, {0.1, 5}),
       1,
       {static_cast<float>(0.1)}},
      {"float16 reads as zero",
       raw_tensor<uint16_t>(DataType::FLOAT16, 2, 1, {0x3c00, 0x4000}),
       2,
       {0, 0}},
      {"bytes read as zero", raw_tensor<uint8_t>(DataType::BYTES, 2, 1, {7, 9}), 2, {0, 0}},
      {"inline 1x1 value in every row", Tensor(1, 1, 4.5f), 3, {4.5f, 4.5f, 4.5f}},
      {"rows past the end are missing",
       Tensor::from_floats(2, 2, {1, 2, 3, 4}),
       4,
       {1, 3, kNaN, kNaN}},
      {"no columns is missing", Tensor::dense(DataType::FLOAT32, 2, 0), 2, {kNaN, kNaN}},
      {"zero rows", Tensor::from_floats(2, 1, {1, 2}), 0, {}},
  };
  // Not const, because the tensor is moved out of the case into a store of its own.
  for (Case& c : cases) {
    ValueStore store;
    store.values["x"] = std::move(c.value);
    expect_floats(values_of(eval_expr(*make_column("x"), store, c.n)), c.expected, c.label);
  }
}

TEST(ExpressionColumn, StringValueIsMissingInEveryRow) {
  ValueStore store;
  Tensor text;
  text.dtype = DataType::STRING;
  text.rows = 2;
  text.cols = 1;
  // The strings live in the separately allocated extras, which must exist before they are
  // assigned. Their text is numeric to show that it is not parsed into 1 and 2.
  text.extras = std::make_unique<Tensor::Extras>();
  text.extras->strings = {"1", "2"};
  store.values["s"] = std::move(text);
  expect_floats(values_of(eval_expr(*make_column("s"), store, 2)), {kNaN, kNaN}, "string");
}

TEST(ExpressionColumn, SparseRowWithoutColumnZeroGivesTheDefault) {
  // Four cells, one stored: (1, 0) = 5. Every other cell reads as the default 0.5.
  ValueStore store;
  // The five row offsets bound each row's stored entries: rows 0 and 3 have none, row 1 holds 5 in
  // column 0, and row 2 holds 6 in column 1. Row 2 therefore still reads 0.5, since only column 0
  // counts.
  store.values["sp"] = Tensor::sparse_csr_f32(4, 2, {5.0f, 6.0f}, {0, 1}, {0, 0, 1, 2, 2}, 0.5f);
  // Stops the test if the tensor is not held as sparse, since the check below would then pass or
  // fail without exercising the sparse read.
  ASSERT_EQ(store.values["sp"].layout, TensorLayout::SPARSE_CSR);
  expect_floats(values_of(eval_expr(*make_column("sp"), store, 4)), {0.5f, 5.0f, 0.5f, 0.5f},
                "sparse");
}

TEST(ExpressionColumn, FindsValuesOfEnclosingStoresAndConstants) {
  ConstantMap constants;
  constants["c"] = std::make_shared<const Tensor>(Tensor::from_floats(2, 1, {8, 9}));
  // Lookups climb from inner, which holds nothing itself, to outer for p and on to the constants
  // for c. The stores are given pointers, so each target is declared before the store that uses it
  // and outlives it.
  ValueStore outer(&constants);
  outer.values["p"] = Tensor::from_floats(2, 1, {3, 4});
  ValueStore inner(&outer);
  expect_floats(values_of(eval_expr(*make_column("p"), inner, 2)), {3, 4}, "parent value");
  expect_floats(values_of(eval_expr(*make_column("c"), inner, 2)), {8, 9}, "constant");
}

TEST(ExpressionColumn, UnknownNameThrowsTheStoreError) {
  const ValueStore store;
  try {
    eval_expr(*make_column("nope"), store, 1);
    // Reached only if the evaluation returns, so a missing name reported as a status would fail
    // here too.
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zyvo: graph value 'nope' not found");
  }
}

// `applies` nested applications of the one-parameter identity function around `innermost`: a tree
// of applies + 1 levels whose calls never nest (arguments are evaluated before each call).
ExprPtr nested_ids(int applies, ExprPtr innermost) {
  for (int i = 0; i < applies; ++i) innermost = make_apply("id", {innermost});
  return innermost;
}

TEST(ExpressionDepth, TreesDeeperThan256LevelsFailInsteadOfRecursingOn) {
  UserFunctionMap functions;
  functions["id"] = UserFunction{{"v"}, make_column("v")};
  // eval_expr takes no function map, so this object is what makes id known to it; it has to stay
  // in scope for both rounds.
  const UserFunctionContext context(functions);
  ValueStore store;
  store.values["x"] = Tensor::from_floats(2, 1, {4, 5});
  struct Case {
    const char* label;
    // The column adds one level: 255 applications make 256 levels, the deepest tree accepted.
    int applies;
    bool ok;
  } cases[] = {
      {"256 levels", 255, true},
      {"257 levels", 256, false},
      {"far deeper", 5000, false},
  };
  // Rounds after the first also show that neither a refusal nor an exception leaves levels
  // counted.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const ExprResult result = eval_expr(*nested_ids(c.applies, make_column("x")), store, 2);
      if (c.ok) {
        EXPECT_EQ(values_of(result), std::vector<float>({4, 5})) << c.label;
        continue;
      }
      // Must stop the test on a wrong alternative, because std::get<1> below would throw on a
      // result that holds floats.
      ASSERT_EQ(result.index(), 1u) << c.label;
      EXPECT_THAT(std::get<1>(result),
                  StatusIs(ErrorCode::INVALID_ARGUMENT, "expression nested deeper than 256 levels"))
          << c.label;
    }
    // At 201 levels the tree is within the limit, so the evaluation gets down to the unknown name
    // and throws from there. Had those levels stayed counted, the 256-level case of the second
    // round would be refused; that case uses the whole limit, so even one leftover level would
    // show.
    EXPECT_THROW(eval_expr(*nested_ids(200, make_column("nope")), store, 2), std::runtime_error);
  }
}

}  // namespace
}  // namespace expression_eval_test
}  // namespace zyvo::rt::impl
