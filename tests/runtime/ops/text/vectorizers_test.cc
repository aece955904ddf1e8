// CountVectorizer, HashingVectorizer, TfIdfTransformer and Word2Vec through the registry: counts,
// columns, weights and averages, their parameters' odd forms, bare-name messages and bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/status_matchers.h"
#include "support/text_op_cases.h"

namespace zyvo::rt::impl {
namespace vectorizers_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs the four text vectorizing operators over small hand-computed inputs and checks the dtype,
// shape and elements of what they answer, then their refusals. A table-driven test lists its
// cases, and `run_cases` gives each one a fresh store, lets the caller's callback put in the
// tensors that `tensor_attr` names refer to, sets the input as 'x', runs the operator and reads
// 'y'. Expected elements are listed row after row, `n_rows` times `cols` of them. The tests of
// failures and of row counts drive `run_text` or `run_op` directly, because they need the returned
// status or a store that outlives one call.
struct VectorCase {
  const char* label;
  const char* op;
  Attrs attrs;
  Tensor input;
  int n_rows;
  int cols;
  std::vector<double> expected;
};

// Runs each case over a store holding the shared parameters.
void run_cases(std::vector<VectorCase>& cases, const std::function<void(ValueStore&)>& params) {
  // A new store for each case keeps one case's 'y' from being read as the next one's answer.
  for (VectorCase& c : cases) {
    ValueStore store;
    params(store);
    // The input is moved out of the case, so a vector of cases can be run only once. 'x' is set
    // after the parameters, so a parameter stored under that name would be overwritten.
    store.values["x"] = std::move(c.input);
    const Status s = run_text(store, c.n_rows, c.op, c.attrs);
    // A failed assertion returns from this helper alone: the remaining cases are skipped, while
    // the calling test carries on after `run_cases`.
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(y.rows, c.n_rows) << c.label;
    EXPECT_EQ(y.cols, c.cols) << c.label;
    expect_elements(y, c.expected, c.label);
  }
}

TEST(CountVectorizer, CountsVocabularyWords) {
  const auto vocabulary = [](const char* name) { return Attrs{{"vocabulary", tensor_attr(name)}}; };
  std::vector<VectorCase> cases;
  // Columns follow vocabulary order, not token order: 'b', 'a', 'b' gives a=1, b=2, c=0. The
  // second row's 'd' is in no column and leaves zeros.
  cases.push_back({"counts",
                   "CountVectorizer",
                   vocabulary("abc"),
                   token_rows({{"b", "a", "b"}, {"d"}}),
                   2,
                   3,
                   {1, 2, 0, 0, 0, 0}});
  // The integer 1 switches binary on here, and 'b', seen twice, then answers 1 instead of 2.
  Attrs binary = vocabulary("abc");
  binary["binary"] = int_attr(1);
  cases.push_back(
      {"binary", "CountVectorizer", binary, token_rows({{"b", "a", "b"}}), 1, 3, {1, 1, 0}});
  // 'x' stands at positions 0 and 2 and the later one wins, so both of its tokens count in column
  // 2 and column 0 stays 0. The output keeps three columns although only two words differ.
  cases.push_back({"a repeated word keeps its last position",
                   "CountVectorizer",
                   vocabulary("xyx"),
                   token_rows({{"x", "y", "x"}}),
                   1,
                   3,
                   {0, 1, 2}});
  cases.push_back({"case-sensitive",
                   "CountVectorizer",
                   vocabulary("cat"),
                   token_rows({{"Cat", "cat"}}),
                   1,
                   2,
                   {1, 0}});
  // With no words the output still has its two rows, at zero columns, and the run succeeds.
  cases.push_back({"empty vocabulary",
                   "CountVectorizer",
                   vocabulary("none"),
                   token_rows({{"a"}, {"b"}}),
                   2,
                   0,
                   {}});
  // The list is declared 1 x 3 but holds only 'p', and the width comes from the declared shape.
  // The empty token in the input must not count against the empty words at positions 1 and 2, so
  // the row is 1, 0, 0.
  cases.push_back({"a short word list has empty words past its end",
                   "CountVectorizer",
                   vocabulary("short"),
                   token_rows({{"p", "q", ""}}),
                   1,
                   3,
                   {1, 0, 0}});
  run_cases(cases, [](ValueStore& store) {
    store.values["abc"] = string_tensor(1, 3, {"a", "b", "c"});
    store.values["xyx"] = string_tensor(3, 1, {"x", "y", "x"});
    store.values["cat"] = string_tensor(1, 2, {"cat", "dog"});
    store.values["none"] = string_tensor(1, 0, {});
    store.values["short"] = string_tensor(1, 3, {"p"});
  });
}

TEST(HashingVectorizer, CountsTokensInHashedColumns) {
  std::vector<VectorCase> cases;
  // Builds a full row of 1000 zeros with the given cells set, so a token counted in a wrong column
  // fails as well as one that is missing.
  const auto at = [](std::vector<std::pair<int, double>> cells) {
    std::vector<double> row(1000, 0.0);
    for (const auto& [c, v] : cells) row[c] = v;
    return row;
  };
  const Attrs thousand = {{"num_features", int_attr(1000)}};
  // The hash of 'a' is 0xB2E5A263, which is -1293573533 as a signed 32-bit integer. Its remainder
  // by 1000 is -533, brought into range as 467. Taken as unsigned, 3001393763 would give column
  // 763 instead.
  cases.push_back({"signed remainder", "HashingVectorizer", thousand,
                   token_rows({{"a", "world", "a"}}), 1, 1000, at({{467, 2}, {360, 1}})});
  // 'a' has a negative signed hash and counts -1, while 'world' counts +1. The columns are the
  // same as without the sign.
  Attrs alternate = thousand;
  alternate["alternate_sign"] = bool_attr(true);
  cases.push_back({"alternate sign", "HashingVectorizer", alternate, token_rows({{"a", "world"}}),
                   1, 1000, at({{467, -1}, {360, 1}})});
  // With both flags set, the two 'a' tokens give 1: neither -2 from the signed sum nor -1 from the
  // sign alone.
  Attrs binary_alternate = alternate;
  binary_alternate["binary"] = bool_attr(true);
  cases.push_back({"binary wins over the sign", "HashingVectorizer", binary_alternate,
                   token_rows({{"a", "a", "world"}}), 1, 1000, at({{467, 1}, {360, 1}})});
  // Every remainder by 1 is 0, so the three different tokens add up in the only column.
  cases.push_back({"one column, one row: scalar",
                   "HashingVectorizer",
                   {{"num_features", int_attr(1)}},
                   token_rows({{"a", "b", "c"}}),
                   1,
                   1,
                   {3}});
  run_cases(cases, [](ValueStore&) {});

  // The default width, and equal tokens in equal columns whatever else the row holds.
  ValueStore store;
  store.values["x"] = token_rows({{"a"}, {"zz", "a"}});
  ASSERT_TRUE(run_text(store, 2, "HashingVectorizer").ok());
  const Tensor& y = store.values.at("y");
  // This must stop the test, since the reads below index columns far past a narrower output. The
  // width is 2^18, so masking with 262143 gives the same column as the non-negative remainder,
  // also for a negative hash: 107107 for 'a'.
  ASSERT_EQ(y.cols, 262144);
  EXPECT_EQ(y.get(0, 0xB2E5A263u & 262143u), 1.0);
  EXPECT_EQ(y.get(1, 0xB2E5A263u & 262143u), 1.0);
}

TEST(HashingVectorizer, RefusesWidthsBelowOneAndOutputsAboveTheCap) {
  for (const int width : {0, -1}) {
    ValueStore store;
    store.values["x"] = token_rows({{"a"}});
    const Status s = run_text(store, 1, "HashingVectorizer", {{"num_features", int_attr(width)}});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                            "zyvo.text/HashingVectorizer: num_features reads as " +
                                std::to_string(width) + ", and must be at least 1"))
        << width;
  }
  // 8,192 rows at the default width are 2^31 elements, one more than any tensor may hold.
  ValueStore store;
  store.values["x"] = text_column(std::vector<std::string>(8192, "a"));
  const Status s = run_text(store, 8192, "HashingVectorizer");
  EXPECT_THAT(
      s,
      StatusIs(ErrorCode::REQUEST_TOO_LARGE,
               "HashingVectorizer: output of 8192 x 262144 elements exceeds 2147483647 elements"));
  // A refused run leaves no 'y' behind for a later node to read.
  EXPECT_EQ(store.values.count("y"), 0u);
  // The same for a block of one of those rows where the request answers with the output: what
  // counts is the request's output. Where the value only feeds the nodes after it, the block's
  // one row is all it holds.
  const std::vector<std::string> answered = {"y"};
  ValueStore chunk;
  chunk.request_rows = 8192;
  // The store holds a pointer to the list, so the list has to outlive the runs that use it.
  chunk.answer_names = &answered;
  chunk.values["x"] = text_column({"a"});
  EXPECT_THAT(
      run_text(chunk, 1, "HashingVectorizer"),
      StatusIs(ErrorCode::REQUEST_TOO_LARGE,
               "HashingVectorizer: output of 8192 x 262144 elements exceeds 2147483647 elements"));
  const std::vector<std::string> others = {"score"};
  chunk.answer_names = &others;
  ASSERT_TRUE(run_text(chunk, 1, "HashingVectorizer").ok());
  EXPECT_EQ(chunk.values.at("y").rows, 1);
  EXPECT_EQ(chunk.values.at("y").cols, 262144);
}

TEST(TfIdfTransformer, WeightsEachColumn) {
  const auto idf = [](const char* name) { return Attrs{{"idf", tensor_attr(name)}}; };
  std::vector<VectorCase> cases;
  cases.push_back({"per column",
                   "TfIdfTransformer",
                   idf("w3"),
                   Tensor::from_floats(2, 3, {2, 3, 4, 1, 1, 1}),
                   2,
                   3,
                   {2, 6, 2, 1, 2, 0.5}});
  // A 1 x 1 idf is not treated as a short list, which would weight only the first column and give
  // 6, 3, 4.
  cases.push_back({"a scalar weights every column",
                   "TfIdfTransformer",
                   idf("scalar"),
                   Tensor::from_floats(1, 3, {2, 3, 4}),
                   1,
                   3,
                   {6, 9, 12}});
  cases.push_back({"columns past a short idf pass through",
                   "TfIdfTransformer",
                   idf("w1x2"),
                   Tensor::from_floats(1, 3, {2, 3, 4}),
                   1,
                   3,
                   {4, 9, 4}});
  cases.push_back({"a column idf reads as a flat list",
                   "TfIdfTransformer",
                   idf("w3x1"),
                   Tensor::from_floats(1, 3, {2, 3, 4}),
                   1,
                   3,
                   {2, 6, 2}});
  // The stored bytes are 7 and 0, and any nonzero byte weighs 1: the first column is 5, not 35.
  cases.push_back({"boolean weights",
                   "TfIdfTransformer",
                   idf("flags"),
                   Tensor::from_floats(1, 2, {5, 7}),
                   1,
                   2,
                   {5, 0}});
  // INT64 counts are weighted in floating point, so 3 times 0.5 stays 1.5, and the answer is
  // FLOAT32 as in the other cases.
  cases.push_back({"integer counts",
                   "TfIdfTransformer",
                   idf("w3"),
                   raw_tensor<int64_t>(DataType::INT64, 1, 3, {1, 2, 3}),
                   1,
                   3,
                   {1, 4, 1.5}});
  run_cases(cases, [](ValueStore& store) {
    store.values["w3"] = Tensor::from_floats(1, 3, {1, 2, 0.5});
    store.values["scalar"] = Tensor::from_floats(1, 1, {3});
    store.values["w1x2"] = Tensor::from_floats(1, 2, {2, 3});
    store.values["w3x1"] = Tensor::from_floats(3, 1, {1, 2, 0.5});
    store.values["flags"] = raw_tensor<uint8_t>(DataType::BOOL, 1, 2, {7, 0});
  });
}

TEST(Word2Vec, AveragesEmbeddings) {
  const Attrs params = {{"vocabulary", tensor_attr("words")},
                        {"embeddings", tensor_attr("vectors")}};
  const float third = 1.0f / 3.0f;
  std::vector<VectorCase> cases;
  cases.push_back({"mean of two", "Word2Vec", params, token_rows({{"a", "b"}}), 1, 2, {2, 3.5}});
  // The sums are 5 and 9 over three words. In float, 5 times the rounded third is one last-place
  // step above 5 divided by 3, so the expected values are formed by the same multiplication.
  cases.push_back({"sum times the float reciprocal",
                   "Word2Vec",
                   params,
                   token_rows({{"a", "a", "b"}}),
                   1,
                   2,
                   {static_cast<double>(5.0f * third), static_cast<double>(9.0f * third)}});
  // 'z' is outside the vocabulary and does not enter the divisor, so the mean is 3, 5 and not 1.5,
  // 2.5.
  cases.push_back(
      {"one word is its embedding", "Word2Vec", params, token_rows({{"b", "z"}}), 1, 2, {3, 5}});
  // A row without a known word, or without tokens, has nothing to divide by and answers zeros.
  cases.push_back(
      {"no word gives zeros", "Word2Vec", params, token_rows({{"z"}, {}}), 2, 2, {0, 0, 0, 0}});
  // Word 'c' has no embedding row: it counts, with zeros.
  cases.push_back({"missing embedding rows are zeros",
                   "Word2Vec",
                   params,
                   token_rows({{"a", "c"}}),
                   1,
                   2,
                   {0.5, 1}});
  run_cases(cases, [](ValueStore& store) {
    store.values["words"] = string_tensor(1, 3, {"a", "b", "c"});
    // Row i belongs to word i, and two rows for three words leave 'c' without one. Averaging 'a'
    // with its zeros gives 0.5, 1.
    store.values["vectors"] = Tensor::from_floats(2, 2, {1, 2, 3, 5});
  });
}

TEST(TextVectorizers, MissingParametersFailWithBareNames) {
  const struct {
    const char* op;
    Attrs attrs;
    const char* message;
  } cases[] = {
      {"CountVectorizer", {}, "CountVectorizer: missing vocabulary"},
      {"CountVectorizer",
       {{"vocabulary", tensor_attr("numbers")}},
       "CountVectorizer: missing vocabulary"},
      {"TfIdfTransformer", {}, "TfIdfTransformer: missing idf"},
      {"Word2Vec",
       {{"vocabulary", tensor_attr("words")}},
       "Word2Vec: missing vocabulary or embeddings"},
      {"Word2Vec",
       {{"vocabulary", tensor_attr("numbers")}, {"embeddings", tensor_attr("numbers")}},
       "Word2Vec: missing vocabulary or embeddings"},
      {"Word2Vec",
       {{"embeddings", tensor_attr("numbers")}},
       "Word2Vec: missing vocabulary or embeddings"},
  };
  for (const auto& c : cases) {
    ValueStore store;
    // A FLOAT32 tensor where a word list is expected is reported just like an absent one, which is
    // what the 'numbers' cases rely on.
    store.values["numbers"] = Tensor::from_floats(1, 2, {1, 2});
    store.values["words"] = string_tensor(1, 1, {"a"});
    store.values["x"] = token_rows({{"a"}});
    const Status s = run_text(store, 1, c.op, c.attrs);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.op;
    EXPECT_EQ(store.values.count("y"), 0u) << c.op;
  }
}

TEST(TextVectorizers, ZeroRowsEmptyListsAndShortInputs) {
  // One attribute set serves all four operators, so each also receives names meant for the others
  // and must still run. 'vectors' doubles as embeddings and idf.
  const Attrs params = {{"vocabulary", tensor_attr("words")},
                        {"embeddings", tensor_attr("vectors")},
                        {"idf", tensor_attr("vectors")},
                        {"num_features", int_attr(4)}};
  for (const char* op : {"CountVectorizer", "HashingVectorizer", "TfIdfTransformer", "Word2Vec"}) {
    ValueStore store;
    store.values["words"] = string_tensor(1, 2, {"a", "b"});
    store.values["vectors"] = Tensor::from_floats(2, 2, {1, 2, 3, 5});
    store.values["x"] = token_rows({{"a"}, {"b"}});
    // Zero rows are accepted although 'x' holds two, and 'y' is still written, with no rows.
    ASSERT_TRUE(run_text(store, 0, op, params).ok()) << op;
    EXPECT_EQ(store.values.at("y").rows, 0) << op;
    // An empty input list or an empty output list is a successful run that does nothing, so 'z' is
    // never stored.
    EXPECT_TRUE(run_op(store, 1, "zyvo.text", op, {}, {"z"}, params).ok()) << op;
    EXPECT_TRUE(run_op(store, 1, "zyvo.text", op, {"x"}, {}, params).ok()) << op;
    EXPECT_EQ(store.values.count("z"), 0u) << op;
    // 'y' remains from the zero-row run above, so only the status is checked here.
    const Status s = run_text(store, 3, op, params);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                            std::string(op) + ": input 'x' has 2 rows, expected 3"))
        << op;
  }
}

}  // namespace
}  // namespace vectorizers_test
}  // namespace zyvo::rt::impl
