// The Gaussian naive Bayes joint log-likelihoods: the AVX2 kernel, which runs eight float rows
// (four double rows) in the lanes of one register, and its scalar twin in
// zyvo::rt::impl::reference. Both sum in feature order with the same operations, so they agree
// bit for bit. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

// Rows in the lanes of one register: the kernel's block of rows.
template <FloatOrDouble T>
inline constexpr int kGaussianBlockRows = sizeof(T) == 4 ? 8 : 4;

// For every row r < rows of X (row-major, F values each) and class c < C:
// jll[r * C + c] = the sum over j = 0 ... F - 1, in this order and starting from 0, of
// -0.5 * ((x_j - means[c F + j])^2 / variances[c F + j] + log_terms[c F + j]).
// `variances` already include the epsilon; `log_terms` hold ln(2 pi v) of those variances.
// `columns` is scratch for F * kGaussianBlockRows<T> values (one block of rows, transposed).
template <FloatOrDouble T>
void gaussian_log_likelihoods(const T* X, int rows, int F, int C, const T* means,
                              const T* variances, const T* log_terms, T* jll, T* columns);

namespace reference {

template <FloatOrDouble T>
void gaussian_log_likelihoods(const T* X, int rows, int F, int C, const T* means,
                              const T* variances, const T* log_terms, T* jll) {
  for (long long r = 0; r < rows; ++r) {
    const T* x = X + r * F;
    for (long long c = 0; c < C; ++c) {
      T sum = T(0);
      for (long long j = 0; j < F; ++j) {
        const T d = x[j] - means[c * F + j];
        sum += T(-0.5) * (d * d / variances[c * F + j] + log_terms[c * F + j]);
      }
      jll[r * C + c] = sum;
    }
  }
}

}  // namespace reference
}  // namespace zyvo::rt::impl
