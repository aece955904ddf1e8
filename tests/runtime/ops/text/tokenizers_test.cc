// Tokenizer, RegexTokenizer, NGram and StopWordsRemover through the registry: the token matrices
// they build, their attributes, what they read of odd inputs, and the bounds on what they make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/status_matchers.h"
#include "support/text_op_cases.h"

namespace zyvo::rt::impl {
namespace tokenizers_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;
using Rows = std::vector<std::vector<std::string>>;

// One run of one operator: `input` is stored as "x" and the output "y" must be a `rows` by `cols`
// string matrix. `expected` lists its cells row by row, with "" filling the rows that have fewer
// tokens than the longest one.
struct TokenCase {
  const char* label;
  const char* op;
  // An empty map runs the operator on its defaults.
  Attrs attrs;
  Tensor input;
  // The row count given to the run, kept apart from `rows`, which is what the output must have.
  int n_rows;
  int rows;
  int cols;
  std::vector<std::string> expected;
};

// Each case gets a store of its own, so a "y" left by an earlier case cannot pass for a result.
// The inputs are moved out of the table, so a table serves for one call. A run that fails its
// ASSERT ends this helper, and the cases after it are not tried.
void run_cases(std::vector<TokenCase>& cases) {
  for (TokenCase& c : cases) {
    ValueStore store;
    store.values["x"] = std::move(c.input);
    const Status s = run_text(store, c.n_rows, c.op, c.attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    expect_strings(store.values.at("y"), c.rows, c.cols, c.expected, c.label);
  }
}

TEST(Tokenizers, SplitTheFirstColumnOfEachRow) {
  std::vector<TokenCase> cases;
  // The cells are given row by row, so column 0 holds "Hello  World" and "x". The double space
  // makes no empty token, and row 1 is padded to the two columns of row 0.
  cases.push_back({"whitespace, lower-cased, column 1 ignored",
                   "Tokenizer",
                   {},
                   string_tensor(2, 2, {"Hello  World", "ignored", "x", "ignored too"}),
                   2,
                   2,
                   2,
                   {"hello", "world", "x", ""}});
  // The leading tab and the trailing space bound no token, so six letters give exactly six
  // columns.
  cases.push_back({"all six whitespace bytes",
                   "Tokenizer",
                   {},
                   text_column({"\ta\vb\fc\rd\ne f "}),
                   1,
                   1,
                   6,
                   {"a", "b", "c", "d", "e", "f"}});
  // The row count survives when no row has a token: the result is 3 by 0, not 0 by 0.
  cases.push_back({"numbers read as empty texts",
                   "Tokenizer",
                   {},
                   Tensor::from_floats(3, 1, {1, 2, 3}),
                   3,
                   3,
                   0,
                   {}});
  cases.push_back(
      {"no columns read as empty texts", "Tokenizer", {}, string_tensor(2, 0, {}), 2, 2, 0, {}});
  // The one-byte tokens stay while the empty segment before the first space goes, which puts the
  // default minimum length at 1.
  cases.push_back({"defaults drop the empty leading segment",
                   "RegexTokenizer",
                   {},
                   text_column({" a  b "}),
                   1,
                   1,
                   2,
                   {"a", "b"}});
  // An empty text has nothing to split on, so the whole text is its one segment. At length 0 that
  // segment counts as a token, and the matrix is 1 by 1 instead of 1 by 0.
  cases.push_back({"min_token_length 0 keeps the empty text",
                   "RegexTokenizer",
                   {{"min_token_length", int_attr(0)}},
                   text_column({""}),
                   1,
                   1,
                   1,
                   {""}});
  cases.push_back({"matches as tokens",
                   "RegexTokenizer",
                   {{"pattern", string_attr("\\w+")}, {"gaps", bool_attr(false)}},
                   text_column({"Hi, There!"}),
                   1,
                   1,
                   2,
                   {"hi", "there"}});
  // The minimum is inclusive: of the lengths 1, 2 and 3, only 3 passes.
  cases.push_back({"min_token_length 3",
                   "RegexTokenizer",
                   {{"min_token_length", int_attr(3)}},
                   text_column({"a bb ccc"}),
                   1,
                   1,
                   1,
                   {"ccc"}});
  // The text is already "abc def" when the pattern runs, so [A-Z]+ finds nothing. The integer 0
  // must be read as false here: with gaps on, a text without a match would come out whole as one
  // token.
  cases.push_back({"text is lower-cased before matching",
                   "RegexTokenizer",
                   {{"pattern", string_attr("[A-Z]+")}, {"gaps", int_attr(0)}},
                   text_column({"ABC def"}),
                   1,
                   1,
                   0,
                   {}});
  cases.push_back({"gaps drop empty segments",
                   "RegexTokenizer",
                   {{"pattern", string_attr(",")}},
                   text_column({"a,,b"}),
                   1,
                   1,
                   2,
                   {"a", "b"}});
  // The segments are "a", "" between the two commas, and "b". Nothing follows the last comma, and
  // no empty segment is added for the end of the text, hence 3 columns and not 4.
  cases.push_back({"gaps keep empty segments at length 0",
                   "RegexTokenizer",
                   {{"pattern", string_attr(",")}, {"min_token_length", int_attr(0)}},
                   text_column({"a,,b,"}),
                   1,
                   1,
                   3,
                   {"a", "", "b"}});
  cases.push_back({"no match gives the whole text",
                   "RegexTokenizer",
                   {{"pattern", string_attr(",")}},
                   text_column({"Ab c", "d"}),
                   2,
                   2,
                   1,
                   {"ab c", "d"}});
  // x* matches the empty string at offsets 0, 1, 2 and 3. The segment before the first match is
  // empty and dropped by the default minimum length; the others are "a", "b" and "c".
  cases.push_back({"empty matches split every byte",
                   "RegexTokenizer",
                   {{"pattern", string_attr("x*")}},
                   text_column({"abc"}),
                   1,
                   1,
                   3,
                   {"a", "b", "c"}});
  // The matches are "" before the "a", "bb" at offset 1, and "" at the end of the text. The scan
  // has to step on after an empty match and still try the end position.
  cases.push_back({"empty matches as tokens",
                   "RegexTokenizer",
                   {{"pattern", string_attr("b*")},
                    {"gaps", bool_attr(false)},
                    {"min_token_length", int_attr(0)}},
                   text_column({"abb"}),
                   1,
                   1,
                   3,
                   {"", "bb", ""}});
  cases.push_back({"a number reads as an empty text",
                   "RegexTokenizer",
                   {{"min_token_length", int_attr(0)}},
                   Tensor::from_floats(1, 1, {4}),
                   1,
                   1,
                   1,
                   {""}});
  run_cases(cases);
}

TEST(Tokenizers, RegexTokenizerPatternErrorsFailTheRunWithRe2sText) {
  // RE2 itself supplies the expected text, so the test does not depend on the wording of its
  // messages. Logging is off to keep this deliberate failure out of the test output.
  re2::RE2::Options quiet;
  quiet.set_log_errors(false);
  const re2::RE2 reference("(", quiet);
  // Zero rows are tried as well: a bad pattern must throw even when there is no text to match.
  for (const int n_rows : {1, 0}) {
    ValueStore store;
    store.values["x"] = text_column({"a"});
    try {
      static_cast<void>(run_text(store, n_rows, "RegexTokenizer", {{"pattern", string_attr("(")}}));
      ADD_FAILURE() << "no exception at " << n_rows << " rows";
    } catch (const std::runtime_error& e) {
      // Equality, not a substring: the exception carries RE2's message with no operator name
      // added.
      EXPECT_EQ(std::string(e.what()), reference.error());
    }
    EXPECT_EQ(store.values.count("y"), 0u);
  }
  // Without inputs or outputs nothing is compiled.
  ValueStore store;
  EXPECT_TRUE(
      run_op(store, 1, "zyvo.text", "RegexTokenizer", {}, {"y"}, {{"pattern", string_attr("(")}})
          .ok());
}

TEST(Tokenizers, NGramsJoinNeighbours) {
  std::vector<TokenCase> cases;
  // N-grams are ordered by size, then by start: three of size 1, then two of size 2, which makes 5
  // columns.
  cases.push_back({"sizes 1 and 2",
                   "NGram",
                   {{"n_min", int_attr(1)}, {"n_max", int_attr(2)}},
                   token_rows({{"a", "b", "c"}}),
                   1,
                   1,
                   5,
                   {"a", "b", "c", "a b", "b c"}});
  // Only pairs come out, so both sizes default to 2.
  cases.push_back(
      {"defaults", "NGram", {}, token_rows({{"a", "b", "c"}}), 1, 1, 2, {"a b", "b c"}});
  cases.push_back({"longer than the row",
                   "NGram",
                   {{"n_min", int_attr(3)}, {"n_max", int_attr(3)}},
                   token_rows({{"a", "b"}}),
                   1,
                   1,
                   0,
                   {}});
  // The empty cell is dropped before joining, so "x" and "y" become neighbours and give one pair.
  cases.push_back(
      {"empty cells skipped", "NGram", {}, string_tensor(1, 3, {"x", "", "y"}), 1, 1, 1, {"x y"}});
  cases.push_back({"sizes below 1 skipped",
                   "NGram",
                   {{"n_min", int_attr(-3)}, {"n_max", int_attr(1)}},
                   token_rows({{"a", "b"}}),
                   1,
                   1,
                   2,
                   {"a", "b"}});
  // An empty range of sizes is not an error; the row simply has no n-grams.
  cases.push_back({"n_min above n_max",
                   "NGram",
                   {{"n_min", int_attr(3)}, {"n_max", int_attr(2)}},
                   token_rows({{"a", "b", "c"}}),
                   1,
                   1,
                   0,
                   {}});
  // Row 0 has two pairs and one triple, so 3 columns. Row 1 has a single token, too short for size
  // 2, and is all padding.
  cases.push_back({"a huge n_max stops at the row",
                   "NGram",
                   {{"n_min", int_attr(2)}, {"n_max", int_attr(2000000000)}},
                   token_rows({{"a", "b", "c"}, {"d"}}),
                   2,
                   2,
                   3,
                   {"a b", "b c", "a b c", "", "", ""}});
  // Two tokens make one pair; the space inside "a b" is not taken as a boundary between tokens.
  cases.push_back(
      {"spaces in tokens kept", "NGram", {}, token_rows({{"a b", "c"}}), 1, 1, 1, {"a b c"}});
  cases.push_back(
      {"numbers have no tokens", "NGram", {}, Tensor::from_floats(2, 1, {1, 2}), 2, 2, 0, {}});
  run_cases(cases);
}

TEST(Tokenizers, StopWordsAreDropped) {
  std::vector<TokenCase> cases;
  // The attribute holds the name of a stored value, not the words themselves, so each store below
  // must have "words" set before the run.
  const auto with_words = [](Attrs attrs) {
    attrs["stop_words"] = tensor_attr("words");
    return attrs;
  };
  cases.push_back({"case-insensitive by default",
                   "StopWordsRemover",
                   with_words({}),
                   token_rows({{"THE", "cat", "A"}}),
                   1,
                   1,
                   1,
                   {"cat"}});
  // The list holds "The" and "a" in exactly that case. Row 0 matches neither and keeps its three
  // tokens; row 1 loses both and becomes padding.
  cases.push_back({"case-sensitive",
                   "StopWordsRemover",
                   with_words({{"case_sensitive", bool_attr(true)}}),
                   token_rows({{"THE", "cat", "A"}, {"The", "a"}}),
                   2,
                   2,
                   3,
                   {"THE", "cat", "A", "", "", ""}});
  // The store still holds "words", but no attribute names it, so only empty cells go. The longest
  // compacted row has two tokens, which sets the width.
  cases.push_back({"without stop words rows are compacted",
                   "StopWordsRemover",
                   {},
                   string_tensor(2, 3, {"", "x", "", "a", "b", ""}),
                   2,
                   2,
                   2,
                   {"x", "", "a", "b"}});
  // Case is folded for the comparison only; the token kept is the one that came in.
  cases.push_back({"the original case is kept",
                   "StopWordsRemover",
                   with_words({}),
                   token_rows({{"Dog", "the"}}),
                   1,
                   1,
                   1,
                   {"Dog"}});
  // These cases do not go through run_cases because the store also needs the "words" value.
  for (TokenCase& c : cases) {
    ValueStore store;
    store.values["words"] = string_tensor(1, 3, {"The", "a", ""});
    store.values["x"] = std::move(c.input);
    ASSERT_TRUE(run_text(store, c.n_rows, c.op, c.attrs).ok()) << c.label;
    expect_strings(store.values.at("y"), c.rows, c.cols, c.expected, c.label);
  }
  // Non-string stop words remove nothing.
  ValueStore store;
  // The token "0" would be removed if the number 0 were turned into text, so its survival shows
  // that numeric cells are not read as words.
  store.values["words"] = Tensor::from_floats(1, 1, {0});
  store.values["x"] = token_rows({{"0", "a"}});
  ASSERT_TRUE(run_text(store, 1, "StopWordsRemover", {{"stop_words", tensor_attr("words")}}).ok());
  expect_strings(store.values.at("y"), 1, 2, {"0", "a"}, "numeric stop words");
}

// An input may have more rows than the run, as with 2 rows for a run of 0, but not fewer.
TEST(Tokenizers, EveryOperatorGivesZeroByZeroForZeroRowsAndRefusesShortInputs) {
  for (const char* op : {"Tokenizer", "RegexTokenizer", "NGram", "StopWordsRemover"}) {
    ValueStore store;
    store.values["x"] = token_rows({{"a", "b"}, {"c"}});
    ASSERT_TRUE(run_text(store, 0, op).ok()) << op;
    expect_strings(store.values.at("y"), 0, 0, {}, op);
    const Status s = run_text(store, 3, op);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                            std::string("zyvo.text/") + op + ": input 'x' has 2 rows, expected 3"))
        << op;
    // With no inputs the run succeeds and leaves "z" unset; with no outputs it succeeds too.
    EXPECT_TRUE(run_op(store, 1, "zyvo.text", op, {}, {"z"}).ok()) << op;
    EXPECT_TRUE(run_op(store, 1, "zyvo.text", op, {"x"}, {}).ok()) << op;
    EXPECT_EQ(store.values.count("z"), 0u) << op;
  }
}

// A token matrix, n-grams included, is held to the run's block budget: past it, refused naming
// the row of a run of one row or the rows of a run that cannot be cut, and asked of the executor
// as smaller blocks for a run of several rows it may cut.
TEST(Tokenizers, TokenMatricesAreHeldToTheBlockBudget) {
  // One row of 600,000 tokens among 20,000 empty rows: 20,001 x 600,000 cells of 32 bytes.
  std::string long_text;
  for (int i = 0; i < 600000; ++i) long_text += "a ";
  std::vector<std::string> texts(20001);
  texts[0] = long_text;
  ValueStore store;
  store.values["x"] = text_column(texts);
  EXPECT_THAT(run_text(store, 20001, "Tokenizer"),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.text/Tokenizer: the token matrix of rows 0 to 20000: 384019200000 "
                       "bytes, more than the block budget of 67108864 bytes"));
  EXPECT_EQ(store.values.count("y"), 0u);
  // The same run that returned a status above now throws, because a divisible run can be retried
  // in smaller blocks. The exception reports how many rows were tried.
  store.divisible = true;
  try {
    (void)run_text(store, 20001, "Tokenizer");
    ADD_FAILURE() << "no smaller blocks asked for";
  } catch (const BlockPastBudget& e) {
    EXPECT_EQ(e.rows(), 20001);
  }
  // The same row alone fits; past a budget of 16 MiB, it is refused by its name.
  store.values["x"] = text_column({long_text});
  // 600,000 cells of 32 bytes are 19,200,000 bytes, under the 67,108,864 of the default budget and
  // over the 16,777,216 set next.
  ASSERT_TRUE(run_text(store, 1, "Tokenizer").ok());
  EXPECT_EQ(store.values.at("y").cols, 600000);
  store.block_budget = uint64_t{16} << 20;
  // The message must name the row by its place in the whole request, so row 0 of this block is
  // reported as row 31. The store is still divisible, but a single row cannot be cut, so the
  // refusal comes back as a status and not as an exception.
  store.first_row = 31;
  EXPECT_THAT(run_text(store, 1, "Tokenizer"),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.text/Tokenizer: the token matrix of row 31: 19200000 bytes, more than "
                       "the block budget of 16777216 bytes"));
}

TEST(Tokenizers, NGramBytesAreHeldToTheBlockBudget) {
  // 2,000 one-byte tokens with every size up to 2,000: about 2.7e9 bytes of n-grams.
  ValueStore store;
  // The cells alone would fit: 2000 x 2001 / 2 = 2,001,000 n-grams of 32 bytes are 64,032,000
  // bytes, just under the budget. Only counting the text of the n-grams gets this run refused.
  store.values["x"] = token_rows({std::vector<std::string>(2000, "a")});
  // Size n gives 2001 - n n-grams of 2n - 1 bytes: 2,668,667,000 in all.
  EXPECT_THAT(run_text(store, 1, "NGram", {{"n_min", int_attr(1)}, {"n_max", int_attr(2000)}}),
              StatusIs(ErrorCode::REQUEST_TOO_LARGE,
                       "zyvo.text/NGram: the n-grams of row 0: 2668667000 bytes, more than the "
                       "block budget of 67108864 bytes"));
  EXPECT_EQ(store.values.count("y"), 0u);
  // Sizes 1 to 3 fit: 2000 + 1999 x 3 + 1998 x 5 bytes.
  ASSERT_TRUE(run_text(store, 1, "NGram", {{"n_min", int_attr(1)}, {"n_max", int_attr(3)}}).ok());
  // One column for each n-gram of the single row, 5,997 in all, with 17,987 bytes of text.
  EXPECT_EQ(store.values.at("y").cols, 2000 + 1999 + 1998);
}

}  // namespace
}  // namespace tokenizers_test
}  // namespace zyvo::rt::impl
