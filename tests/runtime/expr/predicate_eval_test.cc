/*
 * Evaluates hand-built predicate trees over small value stores and compares the answer, one byte
 * per row, with tables of expected bytes. Literal helpers feed the predicate builders, a store
 * binds the columns they name, and the result is unwrapped from its success alternative before the
 * comparison. Failures come by two routes that callers must both handle: an unknown column throws,
 * while a tree nested too deeply returns a status. The last test repeats both kinds of failure to
 * show that one evaluation leaves nothing behind that affects the next.
 */
#include "runtime/expr/predicate_eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace predicate_eval_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Bytes = std::vector<uint8_t>;

ScalarVal f64(double d) {
  ScalarVal v;
  v.kind = ScalarKind::DOUBLE;
  v.d = d;
  return v;
}
ScalarVal i64(int64_t i) {
  ScalarVal v;
  v.kind = ScalarKind::INT64;
  v.i = i;
  return v;
}
ScalarVal boolean(bool b) {
  ScalarVal v;
  v.kind = ScalarKind::BOOL;
  v.b = b;
  return v;
}
ScalarVal text(const char* s) {
  ScalarVal v;
  v.kind = ScalarKind::STRING;
  v.s = s;
  return v;
}

// The EXPECT records a failure without stopping, so the function must still return something: an
// empty vector stands in for an error result, where std::get<0> would throw. The caller's
// comparison then usually fails as well, under its own label.
Bytes bytes_of(const PredResult& result) {
  EXPECT_EQ(result.index(), 0u) << std::get<1>(result).message();
  return result.index() == 0 ? std::get<0>(result) : Bytes{};
}

PredPtr simple(const std::string& column, SimplePredOp op, ScalarVal value) {
  return make_pred(PredSimple{column, op, std::move(value)});
}

// One byte per row of column "x" holding `xs`.
Bytes eval_on(const Pred& pred, const std::vector<float>& xs) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(static_cast<int>(xs.size()), 1, xs);
  // The row count passed is the column's own length, so no row here lies past the end of the
  // value.
  return bytes_of(eval_pred(pred, store, static_cast<int>(xs.size())));
}

// Literals are converted to float before comparing. The integer 16777217 is 2^24 + 1, which float
// cannot hold; it rounds to 16777216, so it equals that x and not 16777218. A missing literal and
// a missing x differ under NOT_EQUAL: against the string "3" a present x of 3 gives 1, while a NaN
// x gives 0 whatever the literal.
TEST(SimplePredicate, ComparesColumnZeroWithTheLiteral) {
  using Op = SimplePredOp;
  struct Case {
    Op op;
    ScalarVal literal;
    std::vector<float> xs;
    Bytes expected;
  } cases[] = {
      {Op::LESS_THAN, f64(2), {1, 2, 3}, {1, 0, 0}},
      {Op::LESS_OR_EQUAL, f64(2), {1, 2, 3}, {1, 1, 0}},
      {Op::GREATER_THAN, f64(2), {1, 2, 3}, {0, 0, 1}},
      {Op::GREATER_OR_EQUAL, f64(2), {1, 2, 3}, {0, 1, 1}},
      {Op::EQUAL, f64(2), {1, 2, 3}, {0, 1, 0}},
      {Op::NOT_EQUAL, f64(2), {1, 2, 3}, {1, 0, 1}},
      // A missing value makes every comparison false, "not equal" included.
      {Op::LESS_THAN, f64(2), {kNaN}, {0}},
      {Op::GREATER_OR_EQUAL, f64(2), {kNaN}, {0}},
      {Op::EQUAL, f64(2), {kNaN}, {0}},
      {Op::NOT_EQUAL, f64(2), {kNaN}, {0}},
      {Op::IS_MISSING, f64(0), {kNaN, 0, kInf}, {1, 0, 0}},
      {Op::IS_NOT_MISSING, f64(0), {kNaN, 0, kInf}, {0, 1, 1}},
      {Op::GREATER_THAN, f64(1e30), {kInf, 1e30f}, {1, 0}},
      // A string literal is missing: only "not equal" holds, for every present x.
      {Op::EQUAL, text("3"), {3, 0}, {0, 0}},
      {Op::NOT_EQUAL, text("3"), {3, kNaN}, {1, 0}},
      {Op::LESS_OR_EQUAL, text("3"), {3}, {0}},
      {Op::EQUAL, boolean(true), {1, 0}, {1, 0}},
      {Op::EQUAL, i64(16777217), {16777216.0f, 16777218.0f}, {1, 0}},
      // Comparisons are made in single precision: 0.1 as a double equals 0.1f.
      {Op::EQUAL, f64(0.1), {0.1f}, {1}},
  };
  // The enums are cast to int so that a failing case can be named in the message.
  for (const Case& c : cases) {
    EXPECT_EQ(eval_on(*simple("x", c.op, c.literal), c.xs), c.expected)
        << "op " << static_cast<int>(c.op) << " literal kind " << static_cast<int>(c.literal.kind);
  }
}

// Unlike NOT_EQUAL, NOT_IN is true for a missing value: NaN is in no set, so IN gives 0 and NOT_IN
// gives 1, even with no members. The string "3" does not match the number 3, -0.0 matches a member
// 0.0, and a repeated member changes nothing.
TEST(SetPredicate, TestsMembershipOfTheConvertedLiterals) {
  const std::vector<ScalarVal> mixed = {i64(1), f64(2.0), text("3")};
  struct Case {
    SetPredOp op;
    std::vector<ScalarVal> members;
    std::vector<float> xs;
    Bytes expected;
  } cases[] = {
      {SetPredOp::IN, mixed, {1, 2, 3, kNaN}, {1, 1, 0, 0}},
      {SetPredOp::NOT_IN, mixed, {1, 2, 3, kNaN}, {0, 0, 1, 1}},
      {SetPredOp::IN, {f64(0.0)}, {-0.0f}, {1}},
      {SetPredOp::IN, {i64(4), i64(4)}, {4, 5}, {1, 0}},
      {SetPredOp::IN, {}, {1, kNaN}, {0, 0}},
      {SetPredOp::NOT_IN, {}, {1, kNaN}, {1, 1}},
  };
  for (const Case& c : cases) {
    const PredPtr pred = make_pred(PredSet{"x", c.op, c.members});
    EXPECT_EQ(eval_on(*pred, c.xs), c.expected)
        << "op " << static_cast<int>(c.op) << " with " << c.members.size() << " members";
  }
}

// With no children every operator tried gives false, AND included, so an empty AND is not
// vacuously true. XOR is parity: three true children give 1. SURROGATE moves on past a child that
// is false, so {0, 1} then {1, 0} gives {1, 1}; for these children, which have no missing values,
// that is the same answer as OR.
TEST(CompoundPredicate, FoldsChildrenRowByRow) {
  // Child k is true in row i exactly when column "c<k>" holds 1 there.
  struct Case {
    CompoundPredOp op;
    std::vector<Bytes> children;
    Bytes expected;
  } cases[] = {
      {CompoundPredOp::AND, {}, {0, 0}},
      {CompoundPredOp::OR, {}, {0, 0}},
      {CompoundPredOp::AND, {{1, 0}}, {1, 0}},
      {CompoundPredOp::AND, {{1, 1, 0, 0}, {1, 0, 1, 0}}, {1, 0, 0, 0}},
      {CompoundPredOp::OR, {{1, 1, 0, 0}, {1, 0, 1, 0}}, {1, 1, 1, 0}},
      {CompoundPredOp::XOR, {{1, 1, 0, 0}, {1, 0, 1, 0}}, {0, 1, 1, 0}},
      {CompoundPredOp::XOR, {{1}, {1}, {1}}, {1}},
      {CompoundPredOp::SURROGATE, {{0, 1}, {1, 0}}, {1, 1}},
      {CompoundPredOp::SURROGATE, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    // The expected bytes set the row count, which is how the cases without children still ask for
    // two rows. Every child list must be of the same length, because its column is built with n
    // rows.
    const int n = static_cast<int>(c.expected.size());
    ValueStore store;
    PredCompound compound{c.op, {}};
    for (size_t k = 0; k < c.children.size(); ++k) {
      const std::string column = "c" + std::to_string(k);
      store.values[column] =
          Tensor::from_floats(n, 1, std::vector<float>(c.children[k].begin(), c.children[k].end()));
      compound.children.push_back(simple(column, SimplePredOp::EQUAL, f64(1)));
    }
    EXPECT_EQ(bytes_of(eval_pred(*make_pred(compound), store, n)), c.expected)
        << "op " << static_cast<int>(c.op) << " over " << c.children.size() << " children";
  }
}

TEST(Predicate, ConstantsAndZeroRows) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(2, 1, {1, 2});
  // Constants take their length from the requested row count and not from the store, whose only
  // value has two rows.
  EXPECT_EQ(bytes_of(eval_pred(*make_pred(PredTrue{}), store, 3)), Bytes({1, 1, 1}));
  EXPECT_EQ(bytes_of(eval_pred(*make_pred(PredFalse{}), store, 3)), Bytes({0, 0, 0}));
  // One predicate of each kind, so that zero rows is tried on every path, including a column that
  // does hold rows.
  const PredPtr all[] = {make_pred(PredTrue{}), make_pred(PredFalse{}),
                         simple("x", SimplePredOp::EQUAL, f64(1)),
                         make_pred(PredSet{"x", SetPredOp::IN, {f64(1)}}),
                         make_pred(PredCompound{CompoundPredOp::OR, {make_pred(PredTrue{})}})};
  for (const PredPtr& p : all) EXPECT_TRUE(bytes_of(eval_pred(*p, store, 0)).empty());
}

TEST(Predicate, ReadsValuesOfAnyElementTypeWithoutOverrunningThem) {
  // Four int64 values, stored row by row: {5, 100} and {7, 200}. Column 0 therefore holds 5 and 7,
  // and EQUAL 5 gives {1, 0}.
  std::vector<unsigned char> raw(2 * 2 * sizeof(int64_t));
  const int64_t ints[] = {5, 100, 7, 200};
  std::memcpy(raw.data(), ints, raw.size());
  struct Case {
    const char* label;
    Tensor value;
    // Rows asked for, which may exceed the rows the value has. In the last case a value of one row
    // is read for three: row 0 sees 5, and rows 1 and 2 count as missing instead of picking up the
    // 0 stored in the second column.
    int n;
    Bytes missing;  // IS_MISSING per row
    Bytes equal5;   // EQUAL 5 per row
  } cases[] = {
      {"int64 matrix reads column 0",
       Tensor::from_raw(DataType::INT64, 2, 2, raw),
       2,
       {0, 0},
       {1, 0}},
      {"inline 1x1 value", Tensor(1, 1, 5.0f), 1, {0}, {1}},
      {"rows past the end are missing", Tensor::from_floats(1, 2, {5, 0}), 3, {0, 1, 1}, {1, 0, 0}},
  };
  // Taken by non-const reference because the tensor is moved into the store; a case can be
  // evaluated from its table entry only once.
  for (Case& c : cases) {
    ValueStore store;
    store.values["v"] = std::move(c.value);
    EXPECT_EQ(bytes_of(eval_pred(*simple("v", SimplePredOp::IS_MISSING, f64(0)), store, c.n)),
              c.missing)
        << c.label;
    EXPECT_EQ(bytes_of(eval_pred(*simple("v", SimplePredOp::EQUAL, f64(5)), store, c.n)), c.equal5)
        << c.label;
  }
}

// The lookup happens even where the answer could not depend on it: the IN predicate with no
// members still throws for its column. In the AND case the first child is true for the single row,
// so the second child decides the result and its column is needed.
TEST(Predicate, UnknownColumnThrowsAlsoAfterEarlierChildren) {
  ValueStore store;
  store.values["x"] = Tensor(1, 1, 1.0f);
  const PredPtr cases[] = {
      simple("", SimplePredOp::EQUAL, f64(0)),
      make_pred(PredSet{"missing", SetPredOp::IN, {}}),
      make_pred(PredCompound{CompoundPredOp::AND,
                             {simple("x", SimplePredOp::EQUAL, f64(1)),
                              simple("missing", SimplePredOp::EQUAL, f64(1))}}),
  };
  const char* expected[] = {"zyvo: graph value '' not found",
                            "zyvo: graph value 'missing' not found",
                            "zyvo: graph value 'missing' not found"};
  for (size_t k = 0; k < std::size(cases); ++k) {
    try {
      eval_pred(*cases[k], store, 1);
      // ADD_FAILURE records the missing exception without throwing, so the loop goes on to the
      // remaining cases.
      ADD_FAILURE() << "case " << k << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), expected[k]) << "case " << k;
    }
  }
}

// `wrappers` single-child AND compounds around `innermost`: a tree of wrappers + 1 levels.
PredPtr nested_ands(int wrappers, PredPtr innermost) {
  // Each pass wraps the tree built so far, and the innermost predicate counts as a level too: 255
  // wrappers make 256 levels.
  for (int i = 0; i < wrappers; ++i)
    innermost = make_pred(PredCompound{CompoundPredOp::AND, {innermost}});
  return innermost;
}

TEST(Predicate, TreesDeeperThan256LevelsFailInsteadOfRecursingOn) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(2, 1, {1, 2});
  const PredPtr leaf = simple("x", SimplePredOp::EQUAL, f64(2));
  struct Case {
    const char* label;
    int wrappers;
    bool ok;
  } cases[] = {
      {"256 levels", 255, true},
      {"257 levels", 256, false},
      {"far deeper", 5000, false},
  };
  // The second round would expose a depth count that was not restored. If the throwing tree left
  // its 201 levels counted, the tree of 256 levels, which must pass, would start at 201 and be
  // refused.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const PredResult result = eval_pred(*nested_ands(c.wrappers, leaf), store, 2);
      if (c.ok) {
        // An AND with one child passes that child's bytes through, so at any permitted depth the
        // answer is the leaf's: x is {1, 2} and x = 2 gives {0, 1}.
        EXPECT_EQ(bytes_of(result), Bytes({0, 1})) << c.label;
        continue;
      }
      ASSERT_EQ(result.index(), 1u) << c.label;
      EXPECT_THAT(std::get<1>(result),
                  StatusIs(ErrorCode::INVALID_ARGUMENT, "predicate nested deeper than 256 levels"))
          << c.label;
    }
    // Neither a refusal nor an exception leaves levels counted for the next round.
    const PredPtr throwing = nested_ands(200, simple("nope", SimplePredOp::EQUAL, f64(0)));
    // At 201 levels this tree is within the limit, so evaluation reaches the innermost lookup and
    // the exception has to unwind through all the levels above it.
    EXPECT_THROW(eval_pred(*throwing, store, 2), std::runtime_error);
  }
}

}  // namespace
}  // namespace predicate_eval_test
}  // namespace zyvo::rt::impl
