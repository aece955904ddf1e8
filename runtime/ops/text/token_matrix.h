// Token matrices of the text operators: a STRING tensor with one row per row of the run, each
// row's tokens at its start and empty strings after them. Read by NGram, StopWordsRemover and the
// vectorizers, built by the tokenizers, NGram and StopWordsRemover. Pure functions over the
// caller's objects; safe on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// String k of t's string list; the empty string past the list's end (a tensor without strings,
// or a list shorter than its shape, reads as empty there).
inline std::string_view string_at(const Tensor& t, int64_t k) {
  const std::vector<std::string>& strings = t.str_data();
  return k >= 0 && static_cast<uint64_t>(k) < strings.size() ? std::string_view(strings[k])
                                                             : std::string_view();
}

// Calls fn(token) for every non-empty string of row `row` of t, in column order. Whatever t's
// element type, its strings are read (STRING, or BYTES from the inference codec); the views are
// valid while t is.
template <typename Fn>
void for_each_row_token(const Tensor& t, int row, Fn&& fn) {
  const int64_t cols = t.cols > 0 ? t.cols : 0;
  const int64_t first = static_cast<int64_t>(row) * cols;
  for (int64_t c = 0; c < cols; ++c) {
    const std::string_view token = string_at(t, first + c);
    if (!token.empty()) fn(token);
  }
}

// The non-empty strings of row `row` of t, in column order.
std::vector<std::string> row_tokens(const Tensor& t, int row);

// The token matrix of the lists: one row per list, as many columns as the longest list, token j
// of list i at (i, j), empty strings after a shorter list's end; DENSE also at 1 x 1. Its cells
// (sizeof(std::string) each) and what the caller made besides for each row (`beside`, one per
// list, such as the n-grams' bytes; none when null) are judged against the run's block budget as
// op_name's token matrix: past it, the earliest row whose own matrix passes it is refused
// (refuse_row), else the block (judge_block_bytes). Its elements are held to 2^31 - 1. Moves the
// tokens out of `rows`.
StatusOr<Tensor> tokens_to_tensor(std::vector<std::vector<std::string>>& rows,
                                  const ValueStore& store, std::string_view op_name,
                                  const std::vector<uint64_t>* beside = nullptr);

// What row `list` of a token matrix takes on its own: its cells and what was made beside it.
inline uint64_t own_token_bytes(size_t tokens, uint64_t beside) {
  return static_cast<uint64_t>(tokens) * sizeof(std::string) + beside;
}

// The width of the token matrix of the lists: the longest list's length.
size_t token_matrix_width(const std::vector<std::vector<std::string>>& rows);

// A STRING tensor of rows x cols empty strings, DENSE, its strings charged to the prediction's
// working memory before they are made; the caller has bounded rows x cols to 2^31 - 1.
Tensor empty_string_tensor(int rows, int cols);

}  // namespace zyvo::rt::impl
