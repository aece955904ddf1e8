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
#include "runtime/graph/request_bounds.h"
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

// What a text input carries, the measure its operator's allowance grows with: the bytes of its
// strings plus one for each string.
uint64_t carried_by(const Tensor& t);

// The bytes of t's strings, without the one per string that carried_by adds.
uint64_t string_bytes(const Tensor& t);

// OK when a token matrix of rows x width cells is within the allowance for an input that carries
// `carried` (16 x carried + 1,048,576) and within 2^31 - 1 elements; else INVALID_ARGUMENT under
// op_name.
Status check_token_matrix(std::string_view op_name, uint64_t rows, uint64_t width,
                          uint64_t carried);

// The token matrix of the lists: one row per list, as many columns as the longest list, token j
// of list i at (i, j), empty strings after a shorter list's end; DENSE also at 1 x 1. Its cells
// are held to check_token_matrix for an input that carries `carried`; without it (a run over one
// chunk, whose request's totals decide the allowance) only to 2^31 - 1 elements. Moves the tokens
// out of `rows`.
StatusOr<Tensor> tokens_to_tensor(std::vector<std::vector<std::string>>& rows,
                                  std::string_view op_name, std::optional<uint64_t> carried);

// The width of the token matrix of the lists: the longest list's length.
size_t token_matrix_width(const std::vector<std::vector<std::string>>& rows);

// What the whole request's input of a chunked value carries, from the chunks' totals: its bytes
// plus one for each of its rows x (widest) columns of strings, carried_by's measure.
uint64_t carried_by_totals(const RequestBound& total);

// One chunk's figures of a value made under op_name as `output` from the text `in` over `rows`
// rows (its input's bytes and width); the caller fills in the rest and the check.
RequestBound text_bound(std::string_view op_name, const std::string& output, int64_t rows,
                        const Tensor& in);

// When the run covers one chunk of a request (store.request_bounds), leaves the bound of a token
// matrix of rows x width cells, made under op_name as `output` from the text `in`, for the
// executor to check over the whole request (check_token_matrix on its rows, widest width and
// carried_by_totals). Left before the matrix is made, so that the whole request's figures decide
// whatever the chunk then meets.
void defer_token_matrix_bound(ValueStore& store, std::string_view op_name,
                              const std::string& output, const Tensor& in, int64_t rows,
                              int64_t width);

// A STRING tensor of rows x cols empty strings, DENSE, its strings charged to the prediction's
// working memory before they are made; the caller has bounded rows x cols to 2^31 - 1.
Tensor empty_string_tensor(int rows, int cols);

// OK when `count` is within the allowance for an input that carries `carried`, else
// INVALID_ARGUMENT "<op_name>: <what> (N) exceeds the allowance of A for an input of C bytes".
Status check_text_allowance(std::string_view op_name, std::string_view what, uint64_t count,
                            uint64_t carried);

}  // namespace zyvo::rt::impl
