// Dot products and squared Euclidean distances of two contiguous runs, in AVX2/FMA (four vector
// partial sums, then single vector steps, then scalar fused multiply-adds), with in-order scalar
// twins in zyvo::rt::impl::reference. Used by the SVM kernels, the naive Bayes counts and other
// model families. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <immintrin.h>

#include <cmath>

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

namespace vector_sums_detail {

// The 256-bit register of T and its operations.
template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m256;
  static constexpr int kWidth = 8;
  static inline V zero() { return _mm256_setzero_ps(); }
  static inline V load(const float* p) { return _mm256_loadu_ps(p); }
  static inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static inline V add(V a, V b) { return _mm256_add_ps(a, b); }
  static inline V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static inline float sum(V v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
  }
};

template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr int kWidth = 4;
  static inline V zero() { return _mm256_setzero_pd(); }
  static inline V load(const double* p) { return _mm256_loadu_pd(p); }
  static inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static inline V add(V a, V b) { return _mm256_add_pd(a, b); }
  static inline V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static inline double sum(V v) {
    const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
  }
};

// Sum over i < n of term(a + i, b + i) with four vector partial sums; `Square` selects
// (a - b)^2 instead of a * b.
template <typename T, bool Square>
inline T accumulate(const T* a, const T* b, int n) {
  using L = Lanes<T>;
  constexpr int w = L::kWidth;
  auto step = [](typename L::V x, typename L::V y, typename L::V acc) {
    if constexpr (Square) {
      const typename L::V d = L::sub(x, y);
      return L::fmadd(d, d, acc);
    } else {
      return L::fmadd(x, y, acc);
    }
  };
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
    for (; i < vector_end; i += w) s0 = step(L::load(a + i), L::load(b + i), s0);
    T sum = n >= w ? L::sum(s0) : T(0);
    for (int k = 0; k < n % w; ++k) sum = tail(a[vector_end + k], b[vector_end + k], sum);
    return sum;
  }
  typename L::V s1 = L::zero(), s2 = L::zero(), s3 = L::zero();
  const int blocks = n / (4 * w);
  for (int k = 0; k < blocks; ++k, i += 4 * w) {
    s0 = step(L::load(a + i), L::load(b + i), s0);
    s1 = step(L::load(a + i + w), L::load(b + i + w), s1);
    s2 = step(L::load(a + i + 2 * w), L::load(b + i + 2 * w), s2);
    s3 = step(L::load(a + i + 3 * w), L::load(b + i + 3 * w), s3);
  }
  const int vector_end = n - n % w;
  for (; i < vector_end; i += w) s0 = step(L::load(a + i), L::load(b + i), s0);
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
