// Tensor builders and element readers for the tests: typed tensors from value lists, text tensors
// of any string count (so tests can build short ones on purpose), and every element of a tensor
// read back. Used by the runtime and server tests; plain functions.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/core/float_or_double.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::testing {

template <::zyvo::rt::impl::FloatOrDouble T>
inline constexpr DataType kDataTypeOfValue =
    std::is_same_v<T, float> ? DataType::FLOAT32 : DataType::FLOAT64;

// A rows x cols tensor of `dtype` holding `values` as packed elements of T (SCALAR when 1 x 1).
// Throws std::invalid_argument when the byte count does not fit the shape.
template <typename T>
Tensor raw_tensor(DataType dtype, int rows, int cols, const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return Tensor::from_raw(dtype, rows, cols, std::move(bytes));
}

// A FLOAT32 or FLOAT64 tensor (by T) holding `values` rounded to T.
template <::zyvo::rt::impl::FloatOrDouble T>
Tensor typed_tensor(int rows, int cols, const std::vector<double>& values) {
  return raw_tensor<T>(kDataTypeOfValue<T>, rows, cols,
                       std::vector<T>(values.begin(), values.end()));
}

// A DENSE STRING tensor holding `strings` whatever their count; Tensor::from_strings is the
// checked form.
inline Tensor string_tensor(int rows, int cols, std::vector<std::string> strings) {
  Tensor t;
  t.dtype = DataType::STRING;
  t.rows = rows;
  t.cols = cols;
  t.layout = TensorLayout::DENSE;
  t.extras = std::make_unique<Tensor::Extras>();
  t.extras->strings = std::move(strings);
  return t;
}

// Every element of a numeric tensor in any layout, row-major, read as T through Tensor::get.
template <typename T = double>
std::vector<T> elements_of(const Tensor& t) {
  std::vector<T> out;
  for (int r = 0; r < t.rows; ++r) {
    for (int c = 0; c < t.cols; ++c) out.push_back(static_cast<T>(t.get(r, c)));
  }
  return out;
}

}  // namespace zyvo::rt::testing
