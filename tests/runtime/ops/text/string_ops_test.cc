// The string operators through the registry: per-string results, the shape they keep, refused
// inputs, short inputs and the allowance on what the replacing operators produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/status_matchers.h"
#include "support/text_op_cases.h"

namespace zyvo::rt::impl {
namespace string_ops_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

const char* const kStringOps[] = {"Lowercase", "Trim", "NormalizeWhitespace", "StringReplace",
                                  "RegexReplace"};

// Attributes under which each operator runs at all (RegexReplace needs a pattern).
Attrs runnable(const std::string& op) {
  if (op == "RegexReplace") return {{"pattern", string_attr("a")}};
  return {};
}

TEST(StringOperators, MapEachString) {
  const struct {
    const char* op;
    Attrs attrs;
    std::string input;
    std::string expected;
  } cases[] = {
      {"Lowercase", {}, "MiXed 123", "mixed 123"},
      {"Lowercase", {}, "\xc3\x89t\xc3\xa9 Z", "\xc3\x89t\xc3\xa9 z"},
      {"Trim", {}, "  \ta b\n", "a b"},
      {"Trim", {}, "    ", ""},
      {"Trim", {}, "\v\fx  y\r", "x  y"},
      {"Trim", {}, "", ""},
      {"NormalizeWhitespace", {}, "  a \t\n b  ", " a b "},
      {"NormalizeWhitespace", {}, "a\vb\fc", "a b c"},
      {"StringReplace", {{"old", string_attr("aa")}, {"new", string_attr("b")}}, "aaaaa", "bba"},
      {"StringReplace",
       {{"old", string_attr("aa")}, {"new", string_attr("b")}, {"replace_all", bool_attr(false)}},
       "aaaaa",
       "baaa"},
      {"StringReplace",
       {{"old", string_attr("aa")}, {"new", string_attr("b")}, {"replace_all", int_attr(0)}},
       "aaaaa",
       "baaa"},
      {"StringReplace",
       {{"old", string_attr("ab")}, {"new", string_attr("abab")}},
       "abab",
       "abababab"},
      {"StringReplace", {{"new", string_attr("zz")}}, "abc", "abc"},
      {"StringReplace", {{"old", int_attr(1)}, {"new", string_attr("zz")}}, "1", "1"},
      {"StringReplace", {{"old", string_attr("b")}}, "abcb", "ac"},
  };
  for (const auto& c : cases) {
    ValueStore store;
    store.values["x"] = text_column({c.input});
    ASSERT_TRUE(run_text(store, 1, c.op, c.attrs).ok()) << c.op << " on '" << c.input << "'";
    expect_strings(store.values.at("y"), 1, 1, {c.expected}, std::string(c.op) + " " + c.input);
  }
}

TEST(StringOperators, KeepTheShapeAndVisitEveryCellOnce) {
  for (const char* op : kStringOps) {
    ValueStore store;
    store.values["x"] = string_tensor(2, 2, {"A a", "bb", "", "Ca"});
    store.values["none"] = string_tensor(3, 0, {});
    Attrs attrs = runnable(op);
    ASSERT_TRUE(run_text(store, 2, op, attrs).ok()) << op;
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.rows, 2) << op;
    EXPECT_EQ(y.cols, 2) << op;
    ASSERT_EQ(y.str_data().size(), 4u) << op;
    EXPECT_EQ(y.str_data()[1], "bb") << op;  // no operator changes it
    ASSERT_TRUE(run_text(store, 3, op, attrs, {"none"}).ok()) << op;
    expect_strings(store.values.at("y"), 3, 0, {}, op);
  }
  ValueStore store;
  store.values["x"] = string_tensor(2, 2, {"A a", "bb", "", "Ca"});
  ASSERT_TRUE(run_text(store, 2, "RegexReplace",
                       {{"pattern", string_attr("a")}, {"replacement", string_attr("<$&>")}})
                  .ok());
  expect_strings(store.values.at("y"), 2, 2, {"A <a>", "bb", "", "C<a>"}, "row-major order");
}

TEST(StringOperators, RefuseInputsThatAreNotStrings) {
  for (const char* op : kStringOps) {
    for (const DataType dtype : {DataType::FLOAT32, DataType::BYTES}) {
      ValueStore store;
      if (dtype == DataType::BYTES) {
        store.values["x"] = string_tensor(1, 1, {"a"});
        store.values["x"].dtype = DataType::BYTES;
      } else {
        store.values["x"] = Tensor::from_floats(1, 1, {1});
      }
      const Status s = run_text(store, 1, op, runnable(op));
      EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                              std::string("zyvo.text/") + op + ": input must be a string tensor"))
          << op;
      EXPECT_EQ(store.values.count("y"), 0u) << op;
    }
  }
}

TEST(StringOperators, EmptyNameListsWriteNothingAndAMissingInputThrows) {
  for (const char* op : kStringOps) {
    ValueStore store;
    store.values["x"] = text_column({"A"});
    EXPECT_TRUE(run_op(store, 1, "zyvo.text", op, {}, {"y"}, runnable(op)).ok()) << op;
    EXPECT_TRUE(run_op(store, 1, "zyvo.text", op, {"x"}, {}, runnable(op)).ok()) << op;
    EXPECT_EQ(store.values.size(), 1u) << op;
    try {
      static_cast<void>(run_text(store, 1, op, runnable(op), {"absent"}));
      ADD_FAILURE() << op << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "zyvo: graph value 'absent' not found") << op;
    }
  }
}

TEST(StringOperators, ShortInputs) {
  for (const char* op : kStringOps) {
    // Fewer rows than the run is refused.
    ValueStore store;
    store.values["x"] = text_column({"A", "B"});
    const Status s = run_text(store, 3, op, runnable(op));
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                            std::string("zyvo.text/") + op + ": input 'x' has 2 rows, expected 3"))
        << op;
    // A string list shorter than the shape reads as empty strings past its end.
    store.values["x"] = string_tensor(3, 1, {"A"});
    ASSERT_TRUE(run_text(store, 3, op, runnable(op)).ok()) << op;
    const Tensor& y = store.values.at("y");
    ASSERT_EQ(y.str_data().size(), 3u) << op;
    EXPECT_EQ(y.str_data()[1], "") << op;
    EXPECT_EQ(y.str_data()[2], "") << op;
  }
}

// What the replacements add to a run's text is held to its block budget, whatever the input
// carries: refused naming the row for a run of one row (or the rows of a run that cannot be
// cut), and asked of the executor as smaller blocks for a run of several rows it may cut.
TEST(StringOperators, WhatReplacementsAddIsHeldToTheBlockBudget) {
  // 100,000 occurrences of 'a', each replaced by 1,000 bytes; the making stops once 1,149 of
  // them (1,149,000 bytes, 1,049,000 more than the input) pass a budget of 1 MiB.
  const Attrs wide{{"old", string_attr("a")}, {"new", string_attr(std::string(1000, 'b'))}};
  ValueStore store;
  store.block_budget = uint64_t{1} << 20;
  store.first_row = 12;
  store.values["x"] = text_column({std::string(100000, 'a')});
  EXPECT_THAT(run_text(store, 1, "StringReplace", wide),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.text/StringReplace: the growth of the replaced strings of row 12: at "
                       "least 1049000 bytes, more than the block budget of 1048576 bytes"));
  EXPECT_EQ(store.values.count("y"), 0u);
  // Refused as that row alone is, whatever the rows beside it, even in a run that could be cut.
  store.divisible = true;
  store.values["x"] = text_column({"a", std::string(100000, 'a')});
  EXPECT_THAT(run_text(store, 2, "StringReplace", wide),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.text/StringReplace: the growth of the replaced strings of row 13: at "
                       "least 1049000 bytes, more than the block budget of 1048576 bytes"));
  // Two rows that each add 599,400 bytes pass it together: a run that cannot be cut is refused,
  // one that can is asked for in smaller blocks.
  store.divisible = false;
  store.values["x"] = text_column({std::string(600, 'a'), std::string(600, 'a')});
  EXPECT_THAT(run_text(store, 2, "StringReplace", wide),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.text/StringReplace: the growth of the replaced strings of rows 12 to "
                       "13: at least 1198800 bytes, more than the block budget of 1048576 bytes"));
  store.divisible = true;
  try {
    (void)run_text(store, 2, "StringReplace", wide);
    ADD_FAILURE() << "no smaller blocks asked for";
  } catch (const BlockPastBudget& e) {
    EXPECT_EQ(e.rows(), 2);
  }
  // Growth within the budget is fine.
  store.values["x"] = text_column({std::string(100000, 'a'), "a"});
  ASSERT_TRUE(
      run_text(store, 2, "StringReplace", {{"old", string_attr("a")}, {"new", string_attr("cc")}})
          .ok());
  EXPECT_TRUE(store.values.at("y").str_data().at(0) == std::string(200000, 'c'));
}

}  // namespace
}  // namespace string_ops_test
}  // namespace zyvo::rt::impl
