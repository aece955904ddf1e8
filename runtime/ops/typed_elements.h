// A row-major reading of a tensor's elements in float or double, for the combining operators
// that work in the precision of their first input. Borrows its source, which must outlive it;
// holds no shared state and may be used on any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "runtime/core/tensor.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

template <typename T>
class TypedElements;

// Float: the FLOAT32 reading of Float32Elements (in place for dense or inline FLOAT32).
template <>
class TypedElements<float> {
 public:
  explicit TypedElements(const Tensor& source) : elements_(source) {}
  const float* data() const { return elements_.data(); }
  int rows() const { return elements_.rows(); }
  int cols() const { return elements_.cols(); }

 private:
  Float32Elements elements_;
};

// Double: a dense or inline FLOAT64 tensor is read in place; any other is converted with
// to_float64, which refuses a dense store shorter than its shape.
template <>
class TypedElements<double> {
 public:
  explicit TypedElements(const Tensor& source) {
    const Tensor* readable = &source;
    const uint64_t needed = static_cast<uint64_t>(std::max(source.rows, 0)) *
                            static_cast<uint64_t>(std::max(source.cols, 0)) * sizeof(double);
    const bool viewed = source.extras && source.extras->external;
    const bool in_place =
        source.dtype == DataType::FLOAT64 &&
        (source.layout == TensorLayout::SCALAR ||
         (source.layout == TensorLayout::DENSE && (viewed || source.store.nbytes >= needed)));
    if (!in_place) {
      converted_ = source.to_float64();
      readable = &converted_;
    }
    data_ = static_cast<const double*>(readable->data());
    rows_ = readable->rows;
    cols_ = readable->cols;
  }
  TypedElements(const TypedElements&) = delete;
  TypedElements& operator=(const TypedElements&) = delete;

  const double* data() const { return data_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  Tensor converted_;
  const double* data_ = nullptr;
  int rows_ = 0;
  int cols_ = 0;
};

// The element type a result of precision T carries.
template <typename T>
constexpr DataType kDataTypeOf = std::is_same_v<T, float> ? DataType::FLOAT32 : DataType::FLOAT64;

}  // namespace zyvo::rt::impl
