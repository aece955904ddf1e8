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

uint64_t carried_by(const Tensor& t) {
  uint64_t carried = 0;
  for (const std::string& s : t.str_data()) carried = saturating_add(carried, s.size() + 1);
  return carried;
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

Status check_text_allowance(std::string_view op_name, std::string_view what, uint64_t count,
                            uint64_t carried) {
  const uint64_t allowance = request_allowance(carried);
  if (count <= allowance) return Status();
  // The request's own size decides this refusal: it is the request's fault, not the server's.
  return Status(ErrorCode::REQUEST_TOO_LARGE,
                op_error(op_name, std::string(what) + " (" + std::to_string(count) +
                                      ") exceeds the allowance of " + std::to_string(allowance) +
                                      " for an input of " + std::to_string(carried) + " bytes")
                    .message());
}

uint64_t string_bytes(const Tensor& t) {
  uint64_t bytes = 0;
  for (const std::string& s : t.str_data()) bytes = saturating_add(bytes, s.size());
  return bytes;
}

namespace {

Status check_token_elements(std::string_view op_name, uint64_t rows, uint64_t width) {
  constexpr uint64_t kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return check_output_elements(op_name, "token matrix", static_cast<int64_t>(std::min(rows, kMost)),
                               static_cast<int64_t>(std::min(width, kMost)));
}

}  // namespace

Status check_token_matrix(std::string_view op_name, uint64_t rows, uint64_t width,
                          uint64_t carried) {
  const uint64_t cells = saturating_mul(rows, width);
  if (Status s = check_text_allowance(op_name, "token matrix cells", cells, carried); !s.ok())
    return s;
  return check_token_elements(op_name, rows, width);
}

size_t token_matrix_width(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const std::vector<std::string>& list : rows) width = std::max(width, list.size());
  return width;
}

StatusOr<Tensor> tokens_to_tensor(std::vector<std::vector<std::string>>& rows,
                                  std::string_view op_name, std::optional<uint64_t> carried) {
  const size_t width = token_matrix_width(rows);
  if (carried) {
    if (Status s = check_token_matrix(op_name, rows.size(), width, *carried); !s.ok()) return s;
  } else if (Status s = check_token_elements(op_name, rows.size(), width); !s.ok()) {
    return s;
  }
  Tensor t = empty_string_tensor(static_cast<int>(rows.size()), static_cast<int>(width));
  std::vector<std::string>& cells_out = t.extras->strings;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string>& list = rows[i];
    for (size_t j = 0; j < list.size(); ++j) cells_out[i * width + j] = std::move(list[j]);
  }
  return t;
}

uint64_t carried_by_totals(const RequestBound& total) {
  const uint64_t strings =
      saturating_mul(static_cast<uint64_t>(std::max<int64_t>(total.rows, 0)),
                     static_cast<uint64_t>(std::max<int64_t>(total.in_width, 0)));
  return saturating_add(total.in_bytes, strings);
}

namespace {

Status check_token_matrix_totals(const RequestBound& total) {
  return check_token_matrix(total.op_name, static_cast<uint64_t>(total.rows),
                            static_cast<uint64_t>(total.width), carried_by_totals(total));
}

}  // namespace

RequestBound text_bound(std::string_view op_name, const std::string& output, int64_t rows,
                        const Tensor& in) {
  RequestBound bound;
  bound.op_name = std::string(op_name);
  bound.output = output;
  bound.rows = rows;
  bound.in_bytes = string_bytes(in);
  // carried_by counts the strings there are: none in a tensor that holds no text.
  bound.in_width = in.str_data().empty() ? 0 : in.cols;
  return bound;
}

void defer_token_matrix_bound(ValueStore& store, std::string_view op_name,
                              const std::string& output, const Tensor& in, int64_t rows,
                              int64_t width) {
  if (store.request_bounds == nullptr) return;
  RequestBound bound = text_bound(op_name, output, rows, in);
  bound.width = width;
  bound.check = &check_token_matrix_totals;
  store.request_bounds->push_back(std::move(bound));
}

}  // namespace zyvo::rt::impl
