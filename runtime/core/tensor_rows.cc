#include "runtime/core/tensor_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace zyvo::rt {
namespace {

size_t elements_of(const Tensor& t) {
  return static_cast<size_t>(std::max(t.rows, 0)) * static_cast<size_t>(std::max(t.cols, 0));
}

void check_range(const Tensor& source, int start, int end) {
  if (start < 0 || end < start || end > source.rows) {
    throw std::out_of_range("zyvo: rows [" + std::to_string(start) + ", " + std::to_string(end) +
                            ") are outside a tensor of " + std::to_string(source.rows) + " rows");
  }
}

}  // namespace

bool holds_dense_elements(const Tensor& source) {
  if (source.layout != TensorLayout::DENSE) return false;
  if (source.extras && source.extras->external) return true;
  const uint64_t needed =
      static_cast<uint64_t>(elements_of(source)) * Tensor::elem_size(source.dtype);
  return needed == 0 || (source.store.data != nullptr && source.store.nbytes >= needed);
}

Tensor view_rows(const Tensor& source, int start, int end) {
  check_range(source, start, end);
  if (source.dtype == DataType::STRING || !holds_dense_elements(source)) {
    throw std::invalid_argument(
        "zyvo: only a dense numeric tensor that holds its elements is viewed");
  }
  Tensor view;
  view.dtype = source.dtype;
  view.rows = end - start;
  view.cols = source.cols;
  const size_t row_bytes =
      static_cast<size_t>(std::max(source.cols, 0)) * Tensor::elem_size(source.dtype);
  if (view.rows == 0 || row_bytes == 0) return view;
  view.extras = std::make_unique<Tensor::Extras>();
  view.extras->external =
      static_cast<const unsigned char*>(source.data()) + static_cast<size_t>(start) * row_bytes;
  return view;
}

Tensor slice_rows(const Tensor& source, int start, int end) {
  check_range(source, start, end);
  if (source.layout == TensorLayout::SPARSE_CSR) {
    throw std::invalid_argument("zyvo: rows cannot be cut from a sparse tensor");
  }
  const int n = end - start;
  const size_t width = static_cast<size_t>(std::max(source.cols, 0));
  if (source.dtype == DataType::STRING) {
    const auto& strings = source.str_data();
    if (strings.size() < static_cast<size_t>(end) * width) {
      throw std::out_of_range("zyvo: a text tensor of " + std::to_string(strings.size()) +
                              " strings has no rows up to " + std::to_string(end));
    }
    return Tensor::from_strings(
        n, source.cols,
        std::vector<std::string>(strings.begin() + static_cast<ptrdiff_t>(start * width),
                                 strings.begin() + static_cast<ptrdiff_t>(end * width)));
  }
  Tensor cut = Tensor::uninitialized(source.dtype, n, source.cols);
  const size_t elem = Tensor::elem_size(source.dtype);
  const size_t bytes = static_cast<size_t>(n) * width * elem;
  if (bytes > 0) {
    const auto* src = static_cast<const unsigned char*>(source.data()) +
                      static_cast<size_t>(start) * width * elem;
    std::memcpy(cut.mutable_data(), src, bytes);
  }
  return cut;
}

Tensor stack_rows(const std::vector<const Tensor*>& pieces) {
  if (pieces.empty()) throw std::invalid_argument("zyvo: no tensors to stack");
  const Tensor& first = *pieces.front();
  int64_t rows = 0;
  for (const Tensor* piece : pieces) {
    if (piece->cols != first.cols || piece->dtype != first.dtype ||
        piece->layout == TensorLayout::SPARSE_CSR) {
      throw std::invalid_argument(
          "zyvo: stacked tensors need one column count, one data type and dense layouts");
    }
    rows += std::max(piece->rows, 0);
  }
  if (rows > INT32_MAX) {
    throw std::length_error("zyvo: stacked tensors hold " + std::to_string(rows) +
                            " rows, more than 2147483647");
  }
  const int total_rows = static_cast<int>(rows);
  const size_t width = static_cast<size_t>(std::max(first.cols, 0));

  if (first.dtype == DataType::STRING) {
    std::vector<std::string> strings;
    strings.reserve(static_cast<size_t>(total_rows) * width);
    for (const Tensor* piece : pieces) {
      const auto& own = piece->str_data();
      strings.insert(
          strings.end(), own.begin(),
          own.begin() + static_cast<ptrdiff_t>(std::min(own.size(), elements_of(*piece))));
    }
    strings.resize(static_cast<size_t>(total_rows) * width);
    return Tensor::from_strings(total_rows, first.cols, std::move(strings));
  }

  Tensor stacked = Tensor::uninitialized(first.dtype, total_rows, first.cols);
  auto* dst = static_cast<unsigned char*>(stacked.mutable_data());
  const size_t elem = Tensor::elem_size(first.dtype);
  for (const Tensor* piece : pieces) {
    const size_t bytes = elements_of(*piece) * elem;
    if (bytes == 0) continue;
    std::memcpy(dst, piece->data(), bytes);
    dst += bytes;
  }
  return stacked;
}

}  // namespace zyvo::rt
