// The string operators through the registry: per-string results, the shape they keep, refused
// inputs, short inputs, the allowance on what the replacing operators produce, and reference
// twins over generated texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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

// The operators as they define each string: Lowercase maps A-Z and nothing else, Trim drops the C
// locale's whitespace at both ends, NormalizeWhitespace makes each run of it one space, and
// StringReplace replaces each match of `old` from the left (the first alone without replace_all).
std::string lowercase_twin(const std::string& s) {
  std::string out;
  for (const char c : s) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool space_twin(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim_twin(const std::string& s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && space_twin(s[first])) ++first;
  while (last > first && space_twin(s[last - 1])) --last;
  return s.substr(first, last - first);
}

std::string normalize_twin(const std::string& s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    if (!space_twin(s[k])) {
      out += s[k];
    } else if (k == 0 || !space_twin(s[k - 1])) {
      out += ' ';
    }
  }
  return out;
}

std::string replace_twin(const std::string& s, const std::string& old_text,
                         const std::string& new_text, bool replace_all) {
  if (old_text.empty()) return s;
  std::string out;
  size_t k = 0;
  bool replaced = false;
  while (k < s.size()) {
    if ((replace_all || !replaced) && s.compare(k, old_text.size(), old_text) == 0) {
      out += new_text;
      k += old_text.size();
      replaced = true;
    } else {
      out += s[k++];
    }
  }
  return out;
}

TEST(StringOperators, GiveTheirReferenceTwinsStringsOverGeneratedTexts) {
  const std::vector<std::string> texts =
      generated_texts(41, 300,
                      {"a", "aa", "aaa", "Ab", "AB", "ba", "caf\xc3\xa9", "\xc3\x89T\xc3\x89", "Zz",
                       "@[`{", "x", "\xff", std::string(40, 'a')},
                      30, 150, 2000);
  ValueStore store;
  store.block_budget = uint64_t{1} << 32;
  store.values["x"] = text_column(texts);
  const struct {
    const char* op;
    Attrs attrs;
    std::function<std::string(const std::string&)> twin;
  } cases[] = {
      {"Lowercase", {}, lowercase_twin},
      {"Trim", {}, trim_twin},
      {"NormalizeWhitespace", {}, normalize_twin},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run_text(store, 300, c.op, c.attrs).ok()) << c.op;
    std::vector<std::string> want;
    for (const std::string& t : texts) want.push_back(c.twin(t));
    EXPECT_TRUE(store.values.at("y").str_data() == want) << c.op;
  }
  for (const std::string& old_text : std::vector<std::string>{"a", "aa", "ab", "", " ", "\xc3"}) {
    for (const std::string& new_text :
         std::vector<std::string>{"", "b", "aa", std::string(300, 'q')}) {
      for (const bool all : {true, false}) {
        const Attrs attrs = {{"old", string_attr(old_text)},
                             {"new", string_attr(new_text)},
                             {"replace_all", bool_attr(all)}};
        ASSERT_TRUE(run_text(store, 300, "StringReplace", attrs).ok());
        std::vector<std::string> want;
        for (const std::string& t : texts) want.push_back(replace_twin(t, old_text, new_text, all));
        EXPECT_TRUE(store.values.at("y").str_data() == want)
            << "'" << old_text << "' by " << new_text.size() << " bytes" << (all ? ", all" : "");
      }
    }
  }
}

}  // namespace
}  // namespace string_ops_test
}  // namespace zyvo::rt::impl
