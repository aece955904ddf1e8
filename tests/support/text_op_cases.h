// Test support for the text operators: STRING columns, generated texts and token rows, one call
// of a "zyvo.text" operator, and checks of a STRING result's shape and cells. Used by the
// text-operator tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ops/op_graph.h"

namespace zyvo::rt::impl::testing {

// A rows x 1 STRING tensor, one text per row.
inline Tensor text_column(std::vector<std::string> texts) {
  const int rows = static_cast<int>(texts.size());
  return string_tensor(rows, 1, std::move(texts));
}

// `rows` texts drawn from `seed`: words picked from `pieces`, each followed by one of the
// whitespace runs a text may hold (a CR LF, a vertical tab, a form feed among them); every ninth
// row has no words, every thirteenth is blank, and row `long_row` has `long_words` words where
// the others have fewer than `max_words`.
inline std::vector<std::string> generated_texts(unsigned seed, int rows,
                                                const std::vector<std::string>& pieces,
                                                int max_words, int long_row, int long_words) {
  static const char* const spaces[] = {" ",  "  ", "\t",   "\n",   "\v",
                                       "\f", "\r", " \t ", "\r\n", "\v\f"};
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int r = 0; r < rows; ++r) {
    const int words = r % 9 == 0      ? 0
                      : r == long_row ? long_words
                                      : static_cast<int>(rng() % max_words);
    std::string text = r % 7 == 0 ? " \t" : "";
    for (int k = 0; k < words; ++k) {
      text += pieces[rng() % pieces.size()];
      text += spaces[rng() % std::size(spaces)];
    }
    texts.push_back(r % 13 == 0 ? "   \n" : std::move(text));
  }
  return texts;
}

// A token matrix of the given rows, padded with empty cells to the longest row.
inline Tensor token_rows(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  std::vector<std::string> cells(rows.size() * width);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j) cells[i * width + j] = rows[i][j];
  return string_tensor(static_cast<int>(rows.size()), static_cast<int>(width), std::move(cells));
}

// Runs "zyvo.text"/op over `store` with `n` rows, input "x" unless given, output "y".
inline Status run_text(ValueStore& store, int n, const std::string& op, Attrs attrs = {},
                       std::vector<std::string> inputs = {"x"}) {
  return run_op(store, n, "zyvo.text", op, std::move(inputs), {"y"}, std::move(attrs));
}

// A STRING result of rows x cols holding `cells` row-major, in the dense layout.
inline void expect_strings(const Tensor& t, int rows, int cols,
                           const std::vector<std::string>& cells, const std::string& label) {
  EXPECT_EQ(t.dtype, DataType::STRING) << label;
  EXPECT_EQ(t.layout, TensorLayout::DENSE) << label;
  EXPECT_EQ(t.rows, rows) << label;
  EXPECT_EQ(t.cols, cols) << label;
  EXPECT_EQ(t.str_data(), cells) << label;
}

}  // namespace zyvo::rt::impl::testing
