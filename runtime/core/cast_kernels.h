// Bulk element conversions behind the tensor conversions and the precision adapters: AVX2
// kernels in zyvo::rt::impl and their portable scalar references in zyvo::rt::impl::reference,
// which give bit-identical results. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/core/data_type.h"
#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {

// True for the element types whose numbers are decoded; every other type reads as 0.
inline constexpr bool has_numeric_reading(DataType t) {
  switch (t) {
    case DataType::BOOL:
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
    case DataType::INT64:
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
    case DataType::UINT64:
    case DataType::FLOAT32:
    case DataType::FLOAT64:
      return true;
    default:
      return false;
  }
}

// One element of type `src_type` at `p`, converted to T with a single rounding to nearest
// (ties to even). Types without a numeric reading give 0 and read nothing.
template <FloatOrDouble T>
inline T convert_element(DataType src_type, const unsigned char* p) {
  auto load = [p]<typename U>(U) {
    U v;
    std::memcpy(&v, p, sizeof(U));
    return v;
  };
  switch (src_type) {
    case DataType::BOOL:
      return *p != 0 ? T(1) : T(0);
    case DataType::INT8:
      return static_cast<T>(static_cast<int8_t>(*p));
    case DataType::INT16:
      return static_cast<T>(load(int16_t{}));
    case DataType::INT32:
      return static_cast<T>(load(int32_t{}));
    case DataType::INT64:
      return static_cast<T>(load(int64_t{}));
    case DataType::UINT8:
      return static_cast<T>(*p);
    case DataType::UINT16:
      return static_cast<T>(load(uint16_t{}));
    case DataType::UINT32:
      return static_cast<T>(load(uint32_t{}));
    case DataType::UINT64:
      return static_cast<T>(load(uint64_t{}));
    case DataType::FLOAT32:
      return static_cast<T>(load(float{}));
    case DataType::FLOAT64:
      return static_cast<T>(load(double{}));
    default:
      return T(0);
  }
}

// dst[i] = convert_element<T>(src_type, src + i * elem_size(src_type)) for i < n. For a type
// without a numeric reading nothing is read or written: the caller's zero fill stands.
// `src` holds n elements and does not overlap `dst`.
template <FloatOrDouble T>
void convert_dense(DataType src_type, const void* src, T* dst, size_t n);

// dst[i] = value for i < n.
template <FloatOrDouble T>
void fill(T* dst, size_t n, T value);

// upcast_f32_to_f64 and downcast_f64_to_f32 (declared with Tensor) are the AVX2 versions.
void upcast_f32_to_f64(const float* src, double* dst, int n);
void downcast_f64_to_f32(const double* src, float* dst, int n);

namespace reference {
// One element at a time; the definition of what the vector kernels compute.
template <FloatOrDouble T>
void convert_dense(DataType src_type, const void* src, T* dst, size_t n);
template <FloatOrDouble T>
void fill(T* dst, size_t n, T value);
void upcast_f32_to_f64(const float* src, double* dst, int n);
void downcast_f64_to_f32(const double* src, float* dst, int n);
}  // namespace reference

}  // namespace zyvo::rt::impl
