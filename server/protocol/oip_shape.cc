#include "server/protocol/oip_shape.h"

#include <limits>
#include <string>

namespace zyvo_server::impl {
namespace {

constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();

zyvo::rt::Status invalid(std::string_view input, std::string_view what) {
  std::string message = "input '";
  message.append(input).append("' ").append(what);
  return zyvo::rt::Status(zyvo::rt::ErrorCode::INVALID_ARGUMENT, message);
}

constexpr std::string_view kUnfillable = "has a -1 in its shape that cannot be filled";

std::string too_many_elements() {
  return "shape has more than " + std::to_string(kMaxDim) + " elements";
}

std::string dims_text(std::span<const int64_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// `amount` of `unit`s (elements, or bytes of elements `width` bytes wide) fitted to the folded
// shape: a -1 takes whole rows (columns, or elements when both are -1), and then rows x cols
// elements must be all there is. `datatype` (may be empty) is named in the message after the
// shape.
zyvo::rt::StatusOr<TensorShape> fit_shape(std::string_view input, std::span<const int64_t> dims,
                                          FoldedShape folded, int64_t amount, int64_t width,
                                          std::string_view unit, std::string_view datatype) {
  auto mismatch = [&](const std::string& needs) {
    std::string what = "has " + std::to_string(amount) + " " + std::string(unit);
    if (amount != 1) what += 's';
    what += ", shape " + dims_text(dims);
    if (!datatype.empty()) what.append(" of ").append(datatype);
    return invalid(input, what + " needs " + needs);
  };
  int64_t rows = folded.rows;
  int64_t cols = folded.cols;
  // What one step of the -1 takes: a row of cols elements, a column of rows, or one element.
  // Both dimensions are at most 2^31 - 1 and an element at most 8 bytes, so it fits.
  int64_t step = 0;
  if (rows == -1 && cols >= 1) {
    step = cols * width;
  } else if (rows == -1 && cols == -1) {
    step = width;
  } else if (cols == -1 && rows >= 1) {
    step = rows * width;
  } else if (rows < 0 || cols < 0) {
    return invalid(input, kUnfillable);
  }
  if (step > 0) {
    if (amount % step != 0) return mismatch("a multiple of " + std::to_string(step));
    const int64_t filled = amount / step;
    if (rows == -1 && cols == -1) {
      rows = filled;
      cols = 1;
    } else if (rows == -1) {
      rows = filled;
    } else {
      cols = filled;
    }
  }
  if (rows > kMaxDim || cols > kMaxDim || (rows != 0 && cols > kMaxDim / rows)) {
    return invalid(input, too_many_elements());
  }
  const int64_t needed = rows * cols * width;
  if (amount != needed) return mismatch(std::to_string(needed));
  return TensorShape{static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
}

}  // namespace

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

zyvo::rt::StatusOr<TensorShape> shape_without_data(std::string_view input, FoldedShape folded) {
  const bool no_elements =
      (folded.rows == 0 && folded.cols >= 0) || (folded.cols == 0 && folded.rows >= 0);
  if (!no_elements) return invalid(input, "has no data");
  return TensorShape{static_cast<int32_t>(folded.rows), static_cast<int32_t>(folded.cols)};
}

zyvo::rt::StatusOr<TensorShape> shape_for_elements(std::string_view input,
                                                   std::span<const int64_t> dims,
                                                   FoldedShape folded, int64_t count) {
  return fit_shape(input, dims, folded, count, 1, "element", "");
}

zyvo::rt::StatusOr<TensorShape> shape_for_bytes(std::string_view input,
                                                std::span<const int64_t> dims, FoldedShape folded,
                                                int64_t bytes, int64_t width,
                                                std::string_view datatype) {
  return fit_shape(input, dims, folded, bytes, width, "byte", datatype);
}

}  // namespace zyvo_server::impl
