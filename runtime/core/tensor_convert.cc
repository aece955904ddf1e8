// Tensor::to_float32, to_float64 and to_sparse: dense or inline copies of one precision, and the
// sparse layout of a single-precision matrix.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/core/cast_kernels.h"
#include "runtime/core/csr_check.h"
#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"

namespace zyvo::rt {

namespace {

std::string shape_text(const Tensor& t) {
  return std::to_string(t.rows) + " x " + std::to_string(t.cols);
}

// A dense source whose own buffer is shorter than its shape would be read past its end.
// External views carry no size and are trusted.
void check_dense_source(const Tensor& t, uint64_t needed_bytes) {
  if (t.extras && t.extras->external) return;
  if (t.store.data == nullptr ? needed_bytes != 0 : t.store.nbytes < needed_bytes) {
    throw std::invalid_argument("zyvo: dense tensor " + shape_text(t) + " holds " +
                                std::to_string(t.store.nbytes) + " bytes, its shape needs " +
                                std::to_string(needed_bytes));
  }
}

const Tensor::Csr& checked_csr(const Tensor& t) {
  if (!t.extras || !t.extras->csr) {
    throw std::invalid_argument("zyvo: sparse tensor " + shape_text(t) + " has no CSR arrays");
  }
  const Tensor::Csr& csr = *t.extras->csr;
  const size_t size = Tensor::elem_size(t.dtype);
  impl::check_csr_arrays(t.rows, t.cols, csr.values.size() / size, csr.indices, csr.indptr);
  if (csr.values.size() % size != 0) {
    throw std::invalid_argument("zyvo: sparse tensor " + shape_text(t) + ": " +
                                std::to_string(csr.values.size()) +
                                " value bytes are not whole elements");
  }
  return csr;
}

// A stored element of a SCALAR or SPARSE_CSR source. Unlike the dense kernels, a UINT64 element
// reaches single precision through double (two roundings).
template <impl::FloatOrDouble T>
T convert_stored(DataType type, const unsigned char* p) {
  if constexpr (std::is_same_v<T, float>) {
    if (type == DataType::UINT64) return static_cast<float>(impl::convert_element<double>(type, p));
  }
  return impl::convert_element<T>(type, p);
}

template <impl::FloatOrDouble T>
Tensor convert_to(const Tensor& source) {
  constexpr DataType kTarget = std::is_same_v<T, float> ? DataType::FLOAT32 : DataType::FLOAT64;
  if (source.dtype == kTarget && source.layout == TensorLayout::DENSE) {
    // The copy would carry a short store on to readers that trust the shape.
    check_dense_source(
        source, impl::checked_byte_count(source.rows, source.cols, Tensor::elem_size(kTarget)));
    return Tensor(source);
  }

  const int64_t n = impl::checked_element_count(source.rows, source.cols);
  // Every element is written below, except those of a dense type without a numeric reading,
  // which stay zero.
  const bool zeros = source.layout != TensorLayout::SPARSE_CSR &&
                     source.layout != TensorLayout::SCALAR &&
                     !impl::has_numeric_reading(source.dtype);
  Tensor result = zeros ? Tensor::dense(kTarget, source.rows, source.cols)
                        : Tensor::uninitialized(kTarget, source.rows, source.cols);
  T* out = static_cast<T*>(result.mutable_data());  // the inline slot, 0, when 1 x 1

  if (source.layout == TensorLayout::SPARSE_CSR) {
    const Tensor::Csr& csr = checked_csr(source);
    impl::fill<T>(out, n, static_cast<T>(csr.default_value));
    const size_t size = Tensor::elem_size(source.dtype);
    for (int r = 0; r < source.rows; ++r) {
      const int64_t row_base = int64_t{r} * source.cols;
      for (int32_t k = csr.indptr[r]; k < csr.indptr[r + 1]; ++k) {
        out[row_base + csr.indices[k]] =
            convert_stored<T>(source.dtype, csr.values.data() + static_cast<size_t>(k) * size);
      }
    }
    return result;
  }
  if (source.layout == TensorLayout::SCALAR) {
    out[0] = convert_stored<T>(source.dtype, source.scalar);
    return result;
  }
  if (!impl::has_numeric_reading(source.dtype)) return result;
  check_dense_source(
      source, impl::checked_byte_count(source.rows, source.cols, Tensor::elem_size(source.dtype)));
  impl::convert_dense<T>(source.dtype, source.data(), out, static_cast<size_t>(n));
  return result;
}

}  // namespace

Tensor Tensor::to_float32() const { return convert_to<float>(*this); }

Tensor Tensor::to_float64() const { return convert_to<double>(*this); }

Tensor Tensor::to_sparse(const Tensor& source, float eps) {
  // Only a dense or inline FLOAT32 source is read as floats; any other is converted first, so
  // narrower elements are never read as four bytes each.
  if (source.dtype != DataType::FLOAT32 || source.layout == TensorLayout::SPARSE_CSR) {
    return to_sparse(source.to_float32(), eps);
  }
  const int64_t n = impl::checked_element_count(source.rows, source.cols);
  if (source.layout != TensorLayout::SCALAR)
    check_dense_source(source, uint64_t(n) * sizeof(float));
  const auto* in = static_cast<const float*>(source.data());

  auto csr = std::make_unique<Csr>();
  csr->values.reserve(static_cast<size_t>(n) * sizeof(float));
  csr->indices.reserve(static_cast<size_t>(n));
  csr->indptr.assign(static_cast<size_t>(source.rows) + 1, 0);
  for (int r = 0; r < source.rows; ++r) {
    const float* row = in + int64_t{r} * source.cols;
    for (int c = 0; c < source.cols; ++c) {
      if (std::fabs(row[c]) > eps) {  // false for NaN
        const auto* bytes = reinterpret_cast<const unsigned char*>(row + c);
        csr->values.insert(csr->values.end(), bytes, bytes + sizeof(float));
        csr->indices.push_back(c);
      }
    }
    csr->indptr[r + 1] = static_cast<int32_t>(csr->indices.size());
  }

  Tensor result;
  result.rows = source.rows;
  result.cols = source.cols;
  result.layout = TensorLayout::SPARSE_CSR;
  result.extras = std::make_unique<Extras>();
  result.extras->csr = std::move(csr);
  return result;
}

}  // namespace zyvo::rt
