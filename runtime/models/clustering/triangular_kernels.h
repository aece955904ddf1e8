// The row-vector-times-upper-triangular-factor product of the Gaussian-mixture clustering model,
// y = d · U (y_i = the sum over j <= i of d_j · U[j][i]), in AVX2/FMA with an in-order scalar twin
// in zyvo::rt::impl::reference. Used by ClusteringImplT for FULL covariances. Pure functions
// over caller-owned arrays; safe from any thread.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

namespace reference {

// y (n values) = d (n values) times the upper triangle of the row-major n x n block U; the
// elements below the diagonal are never read. y_i sums its terms in the order j = 0 … i, one
// fused multiply-add each.
template <FloatOrDouble T>
inline void upper_triangular_product(const T* d, const T* U, int n, T* y) {
  for (int i = 0; i < n; ++i) {
    T sum = T(0);
    for (int j = 0; j <= i; ++j) sum = std::fma(d[j], U[static_cast<size_t>(j) * n + i], sum);
    y[i] = sum;
  }
}

}  // namespace reference

namespace triangular_detail {

// y[from, n) += a · row[from, n) with fused multiply-adds, eight or four lanes at a time.
inline void fused_axpy(float a, const float* row, float* y, int from, int n) {
  const __m256 va = _mm256_set1_ps(a);
  int i = from;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(row + i), _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] = std::fma(a, row[i], y[i]);
}

inline void fused_axpy(double a, const double* row, double* y, int from, int n) {
  const __m256d va = _mm256_set1_pd(a);
  int i = from;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(y + i, _mm256_fmadd_pd(va, _mm256_loadu_pd(row + i), _mm256_loadu_pd(y + i)));
  }
  for (; i < n; ++i) y[i] = std::fma(a, row[i], y[i]);
}

}  // namespace triangular_detail

// Below this size a row of the factor is too short for the vector steps to pay for their loads
// and stores (bench/clustering_bench.cc); the in-order loop gives the same values.
inline constexpr int kTriangularVectorFrom = 32;

// The same product, row by row of U (y[j..n) += d_j · U[j][j..n)): every y_i still takes its
// terms in the order j = 0 … i with one fused multiply-add each, so the result equals the
// reference bit for bit.
template <FloatOrDouble T>
inline void upper_triangular_product(const T* d, const T* U, int n, T* y) {
  if (n < kTriangularVectorFrom) {
    reference::upper_triangular_product(d, U, n, y);
    return;
  }
  for (int i = 0; i < n; ++i) y[i] = T(0);
  for (int j = 0; j < n; ++j) {
    triangular_detail::fused_axpy(d[j], U + static_cast<size_t>(j) * n, y, j, n);
  }
}

}  // namespace zyvo::rt::impl
