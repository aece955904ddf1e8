#include "server/protocol/oip_shape.h"

#include <limits>
#include <string>

namespace zyvo_server::impl {
namespace {

constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxPaddingBase = int64_t{1} << 20;

zyvo::rt::Status invalid(std::string_view input, std::string_view what) {
  std::string message = "input '";
  message.append(input).append("' ").append(what);
  return zyvo::rt::Status(zyvo::rt::ErrorCode::INVALID_ARGUMENT, message);
}

std::string too_many_elements() {
  return "shape has more than " + std::to_string(kMaxDim) + " elements";
}

}  // namespace

PaddingBudget::PaddingBudget(uint64_t request_bytes) {
  // A request is far below 2^59 bytes, so 16 x its size cannot overflow; clamp anyway.
  const uint64_t capped = request_bytes > (uint64_t{1} << 40) ? (uint64_t{1} << 40) : request_bytes;
  remaining_ = static_cast<int64_t>(capped) * 16 + kMaxPaddingBase;
}

bool PaddingBudget::take(int64_t elements) {
  if (elements <= 0) return true;
  if (elements > remaining_) return false;
  remaining_ -= elements;
  return true;
}

zyvo::rt::StatusOr<FoldedShape> fold_shape(std::string_view input, std::span<const int64_t> dims) {
  for (const int64_t d : dims) {
    if (d < -1) return invalid(input, "has shape dimension " + std::to_string(d) + " below -1");
    if (d > kMaxDim) {
      return invalid(
          input, "has shape dimension " + std::to_string(d) + " above " + std::to_string(kMaxDim));
    }
  }
  FoldedShape shape;
  if (dims.empty()) return shape;
  shape.rows = dims[0];
  if (dims.size() == 1) return shape;
  shape.cols = dims[1];
  for (size_t i = 2; i < dims.size(); ++i) {
    if (dims[i] == -1) continue;
    // Both factors are at most 2^31 - 1, so the product fits 64 bits.
    shape.cols = (shape.cols == -1 ? 1 : shape.cols) * dims[i];
    if (shape.cols > kMaxDim) return invalid(input, too_many_elements());
  }
  return shape;
}

zyvo::rt::StatusOr<TensorShape> resolve_shape(std::string_view input, FoldedShape folded,
                                              int64_t values, PaddingBudget& budget) {
  int64_t rows = folded.rows;
  int64_t cols = folded.cols;
  if (rows == -1 && cols >= 1) {
    rows = values / cols;
  } else if (rows == -1 && cols == -1) {
    rows = values;
    cols = 1;
  } else if (cols == -1 && rows >= 1) {
    cols = values / rows;
  }
  if (rows < 0 || cols < 0) return invalid(input, "has a -1 in its shape that cannot be filled");
  if (rows > kMaxDim || cols > kMaxDim || (rows != 0 && cols > kMaxDim / rows)) {
    return invalid(input, too_many_elements());
  }
  const int64_t elements = rows * cols;
  if (!budget.take(elements - values)) {
    return invalid(input, "shape asks for " + std::to_string(elements) +
                              " elements but the request carries " + std::to_string(values));
  }
  return TensorShape{static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
}

}  // namespace zyvo_server::impl
