// Regular expressions of the text operators through RegexReplace: the "C"-locale classes on RE2,
// the stepping after empty matches, the `$` expansion, compile errors and linear-time matching.
#include "runtime/ops/text/regex_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "support/status_matchers.h"
#include "support/text_op_cases.h"

namespace zyvo::rt::impl {
namespace regex_engine_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs strings through the RegexReplace operator and compares what comes out byte for byte. For
// the table tests, replace puts one subject in a one-row text column, runs the operator and
// returns row 0 of its output. Tests of refusals and of the block budget fill the ValueStore
// themselves, because they need the status, an empty input list or a budget. Together they fix how
// matches are found and stepped over, how `$` sequences expand, and which patterns are refused.
struct ReplaceCase {
  const char* label;
  std::string pattern;
  std::string replacement;
  std::string subject;
  std::string expected;
};

// Returns a marker string after a failed run, when y may not exist, so the caller's comparison
// fails too. EXPECT_TRUE is used because the fatal assertions cannot stand in a function that
// returns a value.
std::string replace(const std::string& pattern, const std::string& replacement,
                    const std::string& subject) {
  ValueStore store;
  store.values["x"] = text_column({subject});
  const Status s =
      run_text(store, 1, "RegexReplace",
               {{"pattern", string_attr(pattern)}, {"replacement", string_attr(replacement)}});
  EXPECT_TRUE(s.ok()) << s.message();
  if (!s.ok()) return "<failed>";
  return store.values.at("y").str_data().at(0);
}

TEST(RegexReplace, ReplacesEveryMatch) {
  // Two digits after `$` are read as one group number, so "$10" names group 10, which "(a)" lacks,
  // and gives nothing; it is not group 1 followed by 0. A group that is missing or took no part
  // expands to the empty string, while a `$` with no valid sequence after it is copied. For "b" in
  // "abc" the text before, matched and after is a, b and c.
  const ReplaceCase cases[] = {
      {"whitespace runs", "\\s+", "_", "a  b\tc", "a_b_c"},
      {"groups swapped", "(\\w+):(\\w+)", "$2 and $1", "left:right", "right and left"},
      {"dollar pair", "(\\w+):(\\w+)", "$$1", "left:right", "$1"},
      {"group beyond the pattern's", "(\\w+):(\\w+)", "$9", "left:right", ""},
      {"before, match, after", "b", "[$`|$&|$']", "abc", "a[a|b|c]c"},
      {"two digits taken", "(a)", "$10", "a", ""},
      {"group zero", "(a)", "<$0$1>", "xa", "x<aa>"},
      {"trailing dollar copied", "b", "x$", "abc", "ax$c"},
      {"dollar before a letter copied", "b", "$z", "abc", "a$zc"},
      {"group that took no part", "(a)|b", "[$1]", "ab", "[a][]"},
      {"no match", "z", "_", "abc", "abc"},
      {"leftmost-first alternation", "a|ab", "_", "ab", "_b"},
      {"caret sees the whole subject", "^a", "_", "aaa", "_aa"},
      {"end anchor", "$", "!", "ab", "ab!"},
      {"word boundaries", "\\b", "|", "ab cd", "|ab| |cd|"},
      {"case-sensitive", "a", "_", "aA", "_A"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(replace(c.pattern, c.replacement, c.subject), c.expected) << c.label;
  }
}

// After an empty match the same position is tried again for a non-empty one; if there is none, one
// byte is copied and the search moves on. For "a*" on "baaac": empty at 0, b copied, "aaa" at 1,
// empty at 4, c copied, empty at the end, hence "-b--c-". An empty match directly after a
// non-empty one counts as well.
TEST(RegexReplace, StepsPastEmptyMatches) {
  const ReplaceCase cases[] = {
      {"empty everywhere", "x*", "-", "abc", "-a-b-c-"},
      {"empty then non-empty", "a*", "-", "baaac", "-b--c-"},
      // After the empty match at 0 the longest match anchored there ('aa') is taken.
      {"lazy star retried as longest", "a*?", "-", "aa", "---"},
      {"empty subject", "x*", "-", "", "-"},
      {"optional group", "(b)?", "[$1]", "ab", "[]a[b][]"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(replace(c.pattern, c.replacement, c.subject), c.expected) << c.label;
  }
}

TEST(RegexReplace, ClassesAreThoseOfTheCLocale) {
  // RE2's own \s leaves out \v and its dot excludes just \n, so these rows need more than the
  // pattern passed through unchanged. The bracket and backslash rows check that such a change
  // respects context: a dot in a class and an s after an escaped backslash stay literal. Matching
  // is by byte, so the two bytes of an encoded é give two underscores. The literal "\xb2" "7" is
  // split because the 7 would otherwise join the hex escape.
  const ReplaceCase cases[] = {
      {"\\s takes all six whitespace bytes", "\\s", "_", " \t\n\v\f\r", "______"},
      {"\\s inside a class", "[\\s,]", "_", "a\vb,c", "a_b_c"},
      {"\\S leaves \\v", "\\S", "_", "a\vb", "_\v_"},
      {"\\S inside a negated class", "[^\\S]", "_", "a\v", "a_"},
      {"bytes of 0x80 and above are no word bytes", "\\w", "_", "\xc3\xa9z", "\xc3\xa9_"},
      {"nor digits", "\\d", "_",
       "\xb2"
       "7",
       "\xb2_"},
      {"nor whitespace", "\\s", "_", "\xa0\x85", "\xa0\x85"},
      {"but they are \\S", "\\S", "_", "\xc3\xa9", "__"},
      {"dot leaves \\n and \\r", ".", "_", "a\rb\nc", "_\r_\n_"},
      {"dot takes any other byte", ".", "_", "\xff\t", "__"},
      {"dot in a class is a dot", "[.]", "_", "a.b", "a_b"},
      {"escaped backslash before s", "\\\\s", "_", "\\s s", "_ s"},
      {"bracket first in a class is literal", "[]a]", "_", "]ab", "__b"},
      {"named class in a class", "[[:digit:]x]", "_", "1x2y", "___y"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(replace(c.pattern, c.replacement, c.subject), c.expected) << c.label;
  }
}

TEST(RegexReplace, PatternsRe2CannotCompileFailWithItsText) {
  // Beyond backreferences and lookaround: \u escapes, the empty negated class of other engines
  // (here an unclosed class), control escapes, \Z, possessive quantifiers and atomic groups.
  const char* const patterns[] = {"(",       "(a)\\1", "a(?=b)", "a(?!b)", "(?<=a)b", "[b-a]",
                                  "\\u0041", "[^]",    "\\cJ",   "a\\Z",   "a*+",     "(?>a)"};
  for (const char* pattern : patterns) {
    // The pattern is compiled directly as Latin-1 to obtain RE2's error text, which the operator
    // has to report unchanged. Logging is off because these failures are expected.
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    quiet.set_encoding(re2::RE2::Options::EncodingLatin1);
    const re2::RE2 reference(pattern, quiet);
    ASSERT_FALSE(reference.ok()) << pattern;
    // A bad pattern must be refused even when there is no input to apply it to.
    for (const bool with_inputs : {true, false}) {
      ValueStore store;
      store.values["x"] = text_column({"a"});
      const Status s =
          run_op(store, 1, "zyvo.text", "RegexReplace",
                 with_inputs ? std::vector<std::string>{"x"} : std::vector<std::string>{}, {"y"},
                 {{"pattern", string_attr(pattern)}});
      EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                              "zyvo.text/RegexReplace: invalid pattern: " + reference.error()))
          << pattern;
      EXPECT_EQ(store.values.count("y"), 0u) << pattern;
    }
  }
}

TEST(RegexReplace, APatternIsRequiredAlsoWithoutInputs) {
  const struct {
    const char* label;
    Attrs attrs;
  } cases[] = {
      {"absent", {}},
      {"empty", {{"pattern", string_attr("")}}},
      {"not a string", {{"pattern", int_attr(5)}}},
  };
  // An empty string and an INT attribute get the same message as an absent pattern, with or
  // without an input.
  for (const auto& c : cases) {
    for (const std::vector<std::string>& inputs :
         {std::vector<std::string>{"x"}, std::vector<std::string>{}}) {
      ValueStore store;
      store.values["x"] = text_column({"a"});
      const Status s = run_op(store, 1, "zyvo.text", "RegexReplace", inputs, {"y"}, c.attrs);
      EXPECT_THAT(
          s, StatusIs(ErrorCode::INVALID_ARGUMENT, "zyvo.text/RegexReplace: pattern is required"))
          << c.label;
    }
  }
}

// A backtracking engine takes exponential time (or overflows its stack) on this subject.
TEST(RegexReplace, NestedQuantifiersOnAMegabyteEndInLinearTime) {
  // The closing b keeps "(a+)+$" from matching anywhere, so the subject returns unchanged after
  // the whole search. "(a|aa)+b" can divide the run of a's in a vast number of ways but matches
  // all of it once.
  const std::string subject = std::string(1 << 20, 'a') + "b";
  EXPECT_EQ(replace("(a+)+$", "_", subject), subject);
  EXPECT_EQ(replace("(a|aa)+b", "_", subject), "_");
}

TEST(RegexReplace, WhatReplacementsAddIsHeldToTheBlockBudget) {
  // 100,000 matches, each replaced by 1,000 bytes: 10^8 bytes more than the input.
  ValueStore store;
  store.block_budget = uint64_t{1} << 20;
  store.values["x"] = text_column({std::string(100000, 'a')});
  // The byte count in the middle of the message is left open, since it depends on where the
  // expansion stops. The row and the budget, 2^20 = 1048576, are fixed.
  const auto refused = [](const Status& s) {
    return s.code() == ErrorCode::REQUEST_TOO_LARGE &&
           s.message().starts_with(
               "zyvo.text/RegexReplace: the growth of the replaced strings of row 0: at least ") &&
           s.message().ends_with(" bytes, more than the block budget of 1048576 bytes");
  };
  const Status s = run_text(
      store, 1, "RegexReplace",
      {{"pattern", string_attr("a")}, {"replacement", string_attr(std::string(1000, 'b'))}});
  EXPECT_TRUE(refused(s)) << s.message();
  EXPECT_EQ(store.values.count("y"), 0u);
  // One match whose expansion repeats the whole subject 200 times is cut short as well.
  std::string after_repeated;
  // "$'" is the text after the match. "^" matches emptily at 0, so each copy adds the full 100,000
  // bytes and the 200 copies would add 20,000,000.
  for (int i = 0; i < 200; ++i) after_repeated += "$'";
  const Status repeated =
      run_text(store, 1, "RegexReplace",
               {{"pattern", string_attr("^")}, {"replacement", string_attr(after_repeated)}});
  EXPECT_TRUE(refused(repeated)) << repeated.message();
  EXPECT_EQ(store.values.count("y"), 0u);
  // Growth within the budget is fine: every byte doubled.
  ASSERT_TRUE(run_text(store, 1, "RegexReplace",
                       {{"pattern", string_attr("a")}, {"replacement", string_attr("$&$&")}})
                  .ok());
  // The output has 200,000 bytes, but what counts against the budget is the 100,000 added. The
  // same store serves all three runs, as the refused ones wrote no y.
  EXPECT_EQ(store.values.at("y").str_data().at(0), std::string(200000, 'a'));
}

}  // namespace
}  // namespace regex_engine_test
}  // namespace zyvo::rt::impl
