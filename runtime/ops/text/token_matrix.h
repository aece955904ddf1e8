// Token matrices of the text operators: a STRING tensor with one row per row of the run, each
// row's tokens at its start and empty strings after them. Read by NGram, StopWordsRemover and the
// vectorizers, built by the tokenizers, NGram and StopWordsRemover: each counts its rows' tokens
// first, so that the matrix is judged against the block budget and charged before any token is
// made, then writes every cell once, in row-major order. Pure functions over the caller's objects;
// safe on any number of threads.
#pragma once

#include <cstdint>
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

// The text of row r (Tokenizer and RegexTokenizer read it): column 0 of a STRING tensor, else
// (another element type, no columns) empty.
inline std::string_view row_text(const Tensor& in, int r) {
  if (in.dtype != DataType::STRING || in.cols <= 0) return {};
  return string_at(in, static_cast<int64_t>(r) * in.cols);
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

// What row `list` of a token matrix takes on its own: its cells and what was made beside it.
inline uint64_t own_token_bytes(uint64_t tokens, uint64_t beside) {
  return tokens * sizeof(std::string) + beside;
}

// The rows of a token matrix before it is made: each row's number of tokens and the bytes they
// hold, and what the operator makes besides the cells for each row (`beside`, judged with them:
// the n-grams' bytes), empty when nothing.
struct TokenCounts {
  std::vector<uint64_t> tokens;
  std::vector<uint64_t> bytes;
  std::vector<uint64_t> beside;

  explicit TokenCounts(size_t rows) : tokens(rows, 0), bytes(rows, 0) {}
};

// op_name's refusal of row `row` whose own matrix (`tokens` cells and `beside`) passes the
// block budget, or OK. A count that meets it may stop: the earliest such row is refused whatever
// the rows after it hold.
Status refuse_wide_token_row(const ValueStore& store, std::string_view op_name, int64_t row,
                             uint64_t tokens, uint64_t beside);

// Writes the cells of a token matrix in row-major order: each row's tokens, then the row's empty
// cells once the row ends. Made by make_token_matrix only.
class TokenWriter {
 public:
  // A new token of `length` bytes, to be written through the pointer before the next one.
  char* add(size_t length);
  void add(std::string_view token) { add_copy(token); }

 private:
  friend class TokenMatrixMaker;
  TokenWriter(std::vector<std::string>& cells, size_t width) : cells_(cells), width_(width) {}
  void add_copy(std::string_view token);
  // Pads the row that has `expected` tokens; throws std::logic_error when it was not given them.
  void end_row(uint64_t expected);

  std::vector<std::string>& cells_;
  size_t width_;
  size_t row_start_ = 0;
};

// The token matrix of rows counted in `counts`, as op_name's: judged against the run's block
// budget (its cells, sizeof(std::string) each, and `counts.beside`: past it, the earliest row whose
// own matrix passes it is refused (refuse_row), else the block (judge_block_bytes)), held to
// 2^31 - 1 elements, and charged to the prediction's working memory (its cells and the tokens'
// bytes) before fill(r, writer) writes row r's tokens, r in order. DENSE also at 1 x 1.
class TokenMatrixMaker {
 public:
  TokenMatrixMaker(const ValueStore& store, std::string_view op_name, const TokenCounts& counts)
      : store_(store), op_name_(op_name), counts_(counts) {}

  template <typename Fill>
  StatusOr<Tensor> make(Fill&& fill) {
    StatusOr<Tensor> started = start();
    if (!started.ok()) return started;
    Tensor t = std::move(started).value();
    TokenWriter writer(t.extras->strings, static_cast<size_t>(t.cols));
    for (int r = 0; r < t.rows; ++r) {
      fill(r, writer);
      writer.end_row(counts_.tokens[static_cast<size_t>(r)]);
    }
    return t;
  }

 private:
  // The judged and charged tensor whose strings are reserved, not yet made.
  StatusOr<Tensor> start();

  const ValueStore& store_;
  std::string_view op_name_;
  const TokenCounts& counts_;
};

// A STRING tensor of rows x cols empty strings, DENSE, its strings charged to the prediction's
// working memory before they are made; the caller has bounded rows x cols to 2^31 - 1.
Tensor empty_string_tensor(int rows, int cols);

}  // namespace zyvo::rt::impl
