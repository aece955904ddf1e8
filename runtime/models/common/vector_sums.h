// Dot products and squared Euclidean distances of two contiguous runs, in AVX2/FMA (four vector
// partial sums, then single vector steps, then scalar fused multiply-adds), with in-order scalar
// twins in zyvo::rt::impl::reference. Used by the SVM kernels, the naive Bayes counts and other
// model families. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

// Sum of a[i] * b[i] for i < n (0 for n < 1). The order of summation differs from the reference,
// so the two agree up to rounding, not bit for bit.
template <FloatOrDouble T>
T dot_product(const T* a, const T* b, int n);

// Sum of (a[i] - b[i])^2 for i < n, taken directly (never as |a|^2 - 2ab + |b|^2, which cancels).
template <FloatOrDouble T>
T squared_distance(const T* a, const T* b, int n);

namespace reference {

template <FloatOrDouble T>
T dot_product(const T* a, const T* b, int n) {
  T sum = T(0);
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

template <FloatOrDouble T>
T squared_distance(const T* a, const T* b, int n) {
  T sum = T(0);
  for (int i = 0; i < n; ++i) {
    const T d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace reference
}  // namespace zyvo::rt::impl
