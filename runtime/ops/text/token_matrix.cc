/*
 * Sizes, charges and fills the string matrices that the text operators return. The path runs from
 * the counts to start(), which judges the padded matrix and reserves its cells, then through
 * TokenWriter's add calls and one end_row per row. The writer appends to the tensor's own string
 * list, so rows must come in order and match their counts. empty_string_tensor skips the judging
 * and makes all its cells at once.
 */
#include "runtime/ops/text/token_matrix.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "runtime/core/block_buffers.h"
#include "runtime/core/working_memory.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/string_charge.h"

namespace zyvo::rt::impl {

namespace {

// A DENSE STRING tensor of rows x cols and no strings yet.
Tensor string_tensor_shell(int rows, int cols) {
  Tensor t;
  t.dtype = DataType::STRING;
  t.rows = rows;
  t.cols = cols;
  t.layout = TensorLayout::DENSE;
  t.extras = std::make_unique<Tensor::Extras>();
  return t;
}

Status check_token_elements(std::string_view op_name, uint64_t rows, uint64_t width) {
  constexpr uint64_t kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamped before the cast, since a saturated count above the int64_t maximum would turn negative
  // and could pass as small.
  return check_output_elements(op_name, "token matrix", static_cast<int64_t>(std::min(rows, kMost)),
                               static_cast<int64_t>(std::min(width, kMost)));
}

std::string matrix_subject(std::string_view op_name) {
  return std::string(op_name) + ": the token matrix";
}

}  // namespace

Tensor empty_string_tensor(int rows, int cols) {
  Tensor t = string_tensor_shell(rows, cols);
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // Charged first, so that a prediction past its allowance never holds them.
  const uint64_t bytes = saturating_mul(cells, sizeof(std::string));
  t.extras->strings_account = charge_current(bytes);
  if (t.extras->strings_account != nullptr) t.extras->strings_charged = bytes;
  t.extras->strings = take_string_cells(cells);
  t.extras->strings.resize(cells);
  return t;
}

Status refuse_wide_token_row(const ValueStore& store, std::string_view op_name, int64_t row,
                             uint64_t tokens, uint64_t beside) {
  const uint64_t own = own_token_bytes(tokens, beside);
  if (own <= store.block_budget) return Status();
  return refuse_row(store, row, matrix_subject(op_name), own);
}

char* TokenWriter::add(size_t length) {
  // The cells past row_start_ are the tokens this row has so far. This stops a row at the matrix's
  // width; one past its own count but within the width is caught by end_row.
  if (cells_.size() - row_start_ >= width_) throw std::logic_error("token row past its count");
  return cells_.emplace_back(length, '\0').data();
}

void TokenWriter::add_copy(std::string_view token) {
  if (cells_.size() - row_start_ >= width_) throw std::logic_error("token row past its count");
  cells_.emplace_back(token);
}

void TokenWriter::end_row(uint64_t expected) {
  if (cells_.size() - row_start_ != expected) throw std::logic_error("token row off its count");
  // Pads with empty strings: at width 3, a second row of one token ends at 4 cells and is resized
  // to 6.
  cells_.resize(row_start_ + width_);
  row_start_ += width_;
}

StatusOr<Tensor> TokenMatrixMaker::start() {
  const size_t rows = counts_.tokens.size();
  const bool beside = !counts_.beside.empty();
  const uint64_t width =
      rows == 0 ? 0 : *std::max_element(counts_.tokens.begin(), counts_.tokens.end());
  const uint64_t cells = saturating_mul(rows, width);
  uint64_t judged = saturating_mul(cells, sizeof(std::string));
  if (beside) {
    for (const uint64_t b : counts_.beside) judged = saturating_add(judged, b);
  }
  // Padding can pass the budget when no row does alone: rows of 100 and 1 tokens make 200 cells.
  // So the rows are tried first, in order, then the block.
  if (judged > store_.block_budget) {
    for (size_t r = 0; r < rows; ++r) {
      if (Status s = refuse_wide_token_row(store_, op_name_, static_cast<int64_t>(r),
                                           counts_.tokens[r], beside ? counts_.beside[r] : 0);
          !s.ok()) {
        return s;
      }
    }
    if (Status s =
            judge_block_bytes(store_, static_cast<int64_t>(rows), matrix_subject(op_name_), judged);
        !s.ok()) {
      return s;
    }
  }
  // Must precede the casts to int below, which would cut off larger counts.
  if (Status s = check_token_elements(op_name_, rows, width); !s.ok()) return s;
  Tensor t = string_tensor_shell(static_cast<int>(rows), static_cast<int>(width));
  uint64_t bytes = 0;
  for (const uint64_t b : counts_.bytes) bytes = saturating_add(bytes, b);
  GrowingCharge charge(t);
  charge.add(string_cells_bytes(cells, bytes));
  t.extras->strings = take_string_cells(cells);
  // Room for every padded cell, so that appending tokens never moves the strings already written.
  t.extras->strings.reserve(cells);
  return t;
}

}  // namespace zyvo::rt::impl
