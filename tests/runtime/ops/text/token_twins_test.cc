// The token operators, which count their rows first and make each cell once, against reference
// twins written as the operators are defined (a list of tokens per row, then the matrix padded to
// the longest row), over generated documents: mixed case, every whitespace byte, long tokens, bytes
// of 0x80 and above, empty and blank rows, one long row.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/ops/text/c_locale.h"
#include "runtime/ops/text/regex_engine.h"
#include "support/text_op_cases.h"

namespace zyvo::rt::impl {
namespace token_twins_test {
namespace {

using namespace ::zyvo::rt::impl::testing;
using Lists = std::vector<std::vector<std::string>>;

// A block budget that the long row's widest matrices fit.
constexpr uint64_t kWide = uint64_t{1} << 32;

// `rows` generated texts (seed 17), one row of 500 words among them.
std::vector<std::string> documents(int rows) {
  return generated_texts(
      17, rows,
      {"the", "The", "RAIN", "wind", "a", "Ab", "caf\xc3\xa9", "x", "longer-than-fifteen-bytes",
       "Twenty-Four-Bytes-Long!!", "42", "w7", "_", "\xff\xfe"},
      40, rows / 2, 500);
}

// The token matrix of `lists`, as the operators define it.
Tensor matrix_of(const Lists& lists) { return token_rows(lists); }

// The words of each text, lower-cased as the Tokenizer gives them, or as they stand.
Lists tokenizer_twin(const std::vector<std::string>& texts, bool lower = true) {
  Lists lists;
  for (const std::string& text : texts) {
    const std::string lowered = lower ? str_lowercase(text) : text;
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : lowered) {
      if (is_c_space(c)) {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
      } else {
        token.push_back(c);
      }
    }
    if (!token.empty()) tokens.push_back(token);
    lists.push_back(tokens);
  }
  return lists;
}

Lists ngram_twin(const Lists& rows, int n_min, int n_max) {
  Lists lists;
  for (const std::vector<std::string>& toks : rows) {
    std::vector<std::string> grams;
    for (int n = std::max(n_min, 1); n <= n_max; ++n) {
      for (int i = 0; i + n <= static_cast<int>(toks.size()); ++i) {
        std::string gram = toks[i];
        for (int j = i + 1; j < i + n; ++j) gram += " " + toks[j];
        grams.push_back(gram);
      }
    }
    lists.push_back(grams);
  }
  return lists;
}

Lists stop_words_twin(const Lists& rows, const std::vector<std::string>& words, bool sensitive) {
  std::unordered_set<std::string> stop;
  for (const std::string& w : words) {
    if (!w.empty()) stop.insert(sensitive ? w : str_lowercase(w));
  }
  Lists lists;
  for (const std::vector<std::string>& toks : rows) {
    std::vector<std::string> kept;
    for (const std::string& t : toks) {
      if (stop.count(sensitive ? t : str_lowercase(t)) == 0) kept.push_back(t);
    }
    lists.push_back(kept);
  }
  return lists;
}

Lists regex_tokenizer_twin(const std::vector<std::string>& texts, const std::string& pattern,
                           bool gaps, int min_length) {
  std::string error;
  const std::unique_ptr<RegexPattern> compiled = RegexPattern::compile(pattern, &error);
  Lists lists;
  std::vector<std::string_view> groups;
  for (const std::string& text : texts) {
    const std::string lowered = str_lowercase(text);
    std::vector<std::string> pieces;
    MatchScanner scanner(*compiled, lowered);
    size_t start = 0;
    bool matched = false;
    while (scanner.next(groups)) {
      matched = true;
      const size_t begin = static_cast<size_t>(groups[0].data() - lowered.data());
      if (gaps) {
        pieces.push_back(lowered.substr(start, begin - start));
        start = begin + groups[0].size();
      } else {
        pieces.emplace_back(groups[0]);
      }
    }
    if (gaps && !matched) pieces.push_back(lowered);
    if (gaps && matched && start < lowered.size()) pieces.push_back(lowered.substr(start));
    std::vector<std::string> tokens;
    for (const std::string& p : pieces) {
      if (min_length <= 0 || p.size() >= static_cast<size_t>(min_length)) tokens.push_back(p);
    }
    lists.push_back(tokens);
  }
  return lists;
}

void expect_matrix(const Tensor& got, const Lists& want, const std::string& label) {
  const Tensor expected = matrix_of(want);
  expect_strings(got, expected.rows, expected.cols, expected.str_data(), label);
}

TEST(TokenTwins, TokenizerAndRegexTokenizer) {
  const std::vector<std::string> texts = documents(300);
  ValueStore store;
  store.block_budget = kWide;
  store.values["x"] = text_column(texts);
  ASSERT_TRUE(run_text(store, 300, "Tokenizer").ok());
  expect_matrix(store.values.at("y"), tokenizer_twin(texts), "Tokenizer");
  const struct {
    const char* pattern;
    bool gaps;
    int min_length;
  } settings[] = {{"\\s+", true, 1}, {"\\w\\w+", false, 1}, {"[ae]", true, 0},
                  {"x*", false, 0},  {"\\s", true, 3},      {"[^a-z]+", true, 2}};
  for (const auto& s : settings) {
    const std::string label = std::string("RegexTokenizer ") + s.pattern;
    ASSERT_TRUE(run_text(store, 300, "RegexTokenizer",
                         {{"pattern", string_attr(s.pattern)},
                          {"gaps", bool_attr(s.gaps)},
                          {"min_token_length", int_attr(s.min_length)}})
                    .ok())
        << label;
    expect_matrix(store.values.at("y"),
                  regex_tokenizer_twin(texts, s.pattern, s.gaps, s.min_length), label);
  }
}

TEST(TokenTwins, NGramAndStopWordsRemover) {
  const Lists tokens = tokenizer_twin(documents(300), false);
  // The token rows as a matrix with empty cells inside rows too, which both operators read past.
  Lists gapped = tokens;
  for (size_t r = 0; r < gapped.size(); r += 3) {
    if (!gapped[r].empty()) gapped[r].insert(gapped[r].begin() + 1, "");
  }
  ValueStore store;
  store.block_budget = kWide;
  store.values["x"] = matrix_of(gapped);
  const int sizes[][2] = {{1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {0, 2}, {3, 1}, {1, 5}};
  for (const auto& n : sizes) {
    const std::string label = "NGram " + std::to_string(n[0]) + " to " + std::to_string(n[1]);
    ASSERT_TRUE(
        run_text(store, 300, "NGram", {{"n_min", int_attr(n[0])}, {"n_max", int_attr(n[1])}}).ok())
        << label;
    expect_matrix(store.values.at("y"), ngram_twin(tokens, n[0], n[1]), label);
  }
  const std::vector<std::string> words = {"The", "rain", "", "X", "caf\xc3\xa9"};
  store.values["stop"] = string_tensor(1, 5, words);
  for (const bool sensitive : {false, true}) {
    ASSERT_TRUE(
        run_text(store, 300, "StopWordsRemover",
                 {{"stop_words", tensor_attr("stop")}, {"case_sensitive", bool_attr(sensitive)}})
            .ok());
    expect_matrix(store.values.at("y"), stop_words_twin(tokens, words, sensitive),
                  sensitive ? "case-sensitive stop words" : "stop words");
  }
}

}  // namespace
}  // namespace token_twins_test
}  // namespace zyvo::rt::impl
