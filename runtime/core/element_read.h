// Reading one element of packed little-endian memory by its data type, as a float or a double:
// the single decoder behind Tensor::get, the column readers and the tensor checks. Pure functions
// over caller-owned memory; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/core/data_type.h"
#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {

template <typename Stored>
Stored load_element(const unsigned char* base, size_t index) {
  Stored v;
  std::memcpy(&v, base + index * sizeof(Stored), sizeof(Stored));
  return v;
}

// Element `index` of packed elements of type `dtype` at `base`, converted straight to Out: a
// 64-bit integer is rounded once to Out, never through the other precision. BOOL reads as 0 or 1.
// UNSPECIFIED, FLOAT16, STRING, BYTES and every other type read as 0. The caller guarantees that
// the element lies inside the memory.
template <FloatOrDouble Out>
Out read_element(DataType dtype, const unsigned char* base, size_t index) {
  switch (dtype) {
    case DataType::BOOL:
      return base[index] != 0 ? Out{1} : Out{0};
    case DataType::INT8:
      return static_cast<Out>(load_element<int8_t>(base, index));
    case DataType::INT16:
      return static_cast<Out>(load_element<int16_t>(base, index));
    case DataType::INT32:
      return static_cast<Out>(load_element<int32_t>(base, index));
    case DataType::INT64:
      return static_cast<Out>(load_element<int64_t>(base, index));
    case DataType::UINT8:
      return static_cast<Out>(load_element<uint8_t>(base, index));
    case DataType::UINT16:
      return static_cast<Out>(load_element<uint16_t>(base, index));
    case DataType::UINT32:
      return static_cast<Out>(load_element<uint32_t>(base, index));
    case DataType::UINT64:
      return static_cast<Out>(load_element<uint64_t>(base, index));
    case DataType::FLOAT32:
      return static_cast<Out>(load_element<float>(base, index));
    case DataType::FLOAT64:
      return static_cast<Out>(load_element<double>(base, index));
    default:
      return Out{0};
  }
}

}  // namespace zyvo::rt::impl
