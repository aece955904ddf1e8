// Dot products and squared Euclidean distances of two contiguous runs, in AVX2/FMA (four vector
// partial sums, then single vector steps, then scalar fused multiply-adds), with in-order scalar
// twins in zyvo::rt::impl::reference. Used by the SVM kernels, the naive Bayes counts and other
// model families. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <immintrin.h>

#include <cmath>

#include "runtime/core/cast_kernels.h"
#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {

namespace vector_sums_detail {

// One vector step of a sum: acc + (x - y)^2 (Square) or acc + x * y, with one rounding of the
// product and the addition.
template <typename T, bool Square>
inline typename SimdLanes<T>::V sum_step(typename SimdLanes<T>::V x, typename SimdLanes<T>::V y,
                                         typename SimdLanes<T>::V acc) {
  using L = SimdLanes<T>;
  if constexpr (Square) {
    const typename L::V d = L::sub(x, y);
    return L::fmadd(d, d, acc);
  } else {
    return L::fmadd(x, y, acc);
  }
}

// Sum over i < n of term(a + i, b + i) with four vector partial sums; `Square` selects
// (a - b)^2 instead of a * b.
template <typename T, bool Square>
inline T accumulate(const T* a, const T* b, int n) {
  using L = SimdLanes<T>;
  constexpr int w = L::kLanes;
  auto tail = [](T x, T y, T acc) {
    if constexpr (Square) {
      const T d = x - y;
      return std::fma(d, d, acc);
    } else {
      return std::fma(x, y, acc);
    }
  };
  typename L::V s0 = L::zero();
  int i = 0;
  if (n < 4 * w) {
    // Short runs (the usual feature counts): one accumulator, no partial sums to merge.
    const int vector_end = n - n % w;
    for (; i < vector_end; i += w) s0 = sum_step<T, Square>(L::load(a + i), L::load(b + i), s0);
    T sum = n >= w ? L::sum(s0) : T(0);
    for (int k = 0; k < n % w; ++k) sum = tail(a[vector_end + k], b[vector_end + k], sum);
    return sum;
  }
  typename L::V s1 = L::zero(), s2 = L::zero(), s3 = L::zero();
  const int blocks = n / (4 * w);
  for (int k = 0; k < blocks; ++k, i += 4 * w) {
    s0 = sum_step<T, Square>(L::load(a + i), L::load(b + i), s0);
    s1 = sum_step<T, Square>(L::load(a + i + w), L::load(b + i + w), s1);
    s2 = sum_step<T, Square>(L::load(a + i + 2 * w), L::load(b + i + 2 * w), s2);
    s3 = sum_step<T, Square>(L::load(a + i + 3 * w), L::load(b + i + 3 * w), s3);
  }
  const int vector_end = n - n % w;
  for (; i < vector_end; i += w) s0 = sum_step<T, Square>(L::load(a + i), L::load(b + i), s0);
  T sum = L::sum(L::add(L::add(s0, s1), L::add(s2, s3)));
  for (int k = 0; k < n % w; ++k) sum = tail(a[vector_end + k], b[vector_end + k], sum);
  return sum;
}

}  // namespace vector_sums_detail

// Sum of a[i] * b[i] for i < n (0 for n < 1). The order of summation differs from the reference,
// so the two agree up to rounding, not bit for bit. Inline: the kernels call it once per support
// vector or class, often on short runs.
template <FloatOrDouble T>
inline T dot_product(const T* a, const T* b, int n) {
  return vector_sums_detail::accumulate<T, false>(a, b, n);
}

// Sum of (a[i] - b[i])^2 for i < n, taken directly (never as |a|^2 - 2ab + |b|^2, which cancels).
template <FloatOrDouble T>
inline T squared_distance(const T* a, const T* b, int n) {
  return vector_sums_detail::accumulate<T, true>(a, b, n);
}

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
