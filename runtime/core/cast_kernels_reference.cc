/*
 * Plain loops that convert packed data of a run-time type to float or double, fill a buffer, and
 * change between the two precisions, one element at a time.
 */
#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl::reference {

template <FloatOrDouble T>
void convert_dense(DataType src_type, const void* src, T* dst, size_t n) {
  // A type without a numeric reading leaves dst untouched, so dst then still holds whatever the
  // caller had there.
  if (!has_numeric_reading(src_type)) return;
  const auto* bytes = static_cast<const unsigned char*>(src);
  const size_t size = elem_size(src_type);
  for (size_t i = 0; i < n; ++i) dst[i] = convert_element<T>(src_type, bytes + i * size);
}

template <FloatOrDouble T>
void fill(T* dst, size_t n, T value) {
  for (size_t i = 0; i < n; ++i) dst[i] = value;
}

void upcast_f32_to_f64(const float* src, double* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

void downcast_f64_to_f32(const double* src, float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

// The template bodies are visible only in this source, so callers elsewhere link against these
// instantiations.
template void convert_dense<float>(DataType, const void*, float*, size_t);
template void convert_dense<double>(DataType, const void*, double*, size_t);
template void fill<float>(float*, size_t, float);
template void fill<double>(double*, size_t, double);

}  // namespace zyvo::rt::impl::reference
