#include "runtime/ops/text/token_matrix.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "runtime/core/working_memory.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

std::vector<std::string> row_tokens(const Tensor& t, int row) {
  std::vector<std::string> tokens;
  for_each_row_token(t, row, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

Tensor empty_string_tensor(int rows, int cols) {
  Tensor t;
  t.dtype = DataType::STRING;
  t.rows = rows;
  t.cols = cols;
  t.layout = TensorLayout::DENSE;
  t.extras = std::make_unique<Tensor::Extras>();
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // Charged first, so that a prediction past its allowance never holds them.
  const uint64_t bytes = saturating_mul(cells, sizeof(std::string));
  t.extras->strings_account = charge_current(bytes);
  if (t.extras->strings_account != nullptr) t.extras->strings_charged = bytes;
  t.extras->strings.resize(cells);
  return t;
}

namespace {

Status check_token_elements(std::string_view op_name, uint64_t rows, uint64_t width) {
  constexpr uint64_t kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return check_output_elements(op_name, "token matrix", static_cast<int64_t>(std::min(rows, kMost)),
                               static_cast<int64_t>(std::min(width, kMost)));
}

}  // namespace

size_t token_matrix_width(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const std::vector<std::string>& list : rows) width = std::max(width, list.size());
  return width;
}

StatusOr<Tensor> tokens_to_tensor(std::vector<std::vector<std::string>>& rows,
                                  const ValueStore& store, std::string_view op_name,
                                  const std::vector<uint64_t>* beside) {
  const size_t width = token_matrix_width(rows);
  const uint64_t cells = saturating_mul(rows.size(), width);
  uint64_t bytes = saturating_mul(cells, sizeof(std::string));
  if (beside != nullptr) {
    for (const uint64_t b : *beside) bytes = saturating_add(bytes, b);
  }
  if (bytes > store.block_budget) {
    const std::string subject = std::string(op_name) + ": the token matrix";
    for (size_t r = 0; r < rows.size(); ++r) {
      const uint64_t own = own_token_bytes(rows[r].size(), beside ? (*beside)[r] : 0);
      if (own > store.block_budget) return refuse_row(store, static_cast<int64_t>(r), subject, own);
    }
    if (Status s = judge_block_bytes(store, static_cast<int64_t>(rows.size()), subject, bytes);
        !s.ok()) {
      return s;
    }
  }
  if (Status s = check_token_elements(op_name, rows.size(), width); !s.ok()) return s;
  Tensor t = empty_string_tensor(static_cast<int>(rows.size()), static_cast<int>(width));
  std::vector<std::string>& cells_out = t.extras->strings;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string>& list = rows[i];
    for (size_t j = 0; j < list.size(); ++j) cells_out[i * width + j] = std::move(list[j]);
  }
  return t;
}

}  // namespace zyvo::rt::impl
