// The Gaussian naive Bayes joint log-likelihoods: the AVX2 kernel, which runs eight float rows
// (four double rows) in the lanes of one register, and the rows past the last such block with
// eight (four) classes in the lanes instead; and their scalar twin in zyvo::rt::impl::reference.
// All sum in feature order with the same operations, so they agree bit for bit. Pure functions
// over caller-owned arrays; safe from any thread.
#pragma once

#include <vector>

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

// Rows in the lanes of one register: the kernel's block of rows.
template <FloatOrDouble T>
inline constexpr int kGaussianBlockRows = sizeof(T) == 4 ? 8 : 4;

// The tables with the classes in the lanes, for the rows that do not fill a block: for every group
// of kGaussianBlockRows<T> classes (the last padded by repeating its last class) and every
// feature j, the group's means, then its variances, then its log terms, kGaussianBlockRows<T>
// values each. Empty for fewer than two classes (the scalar loop serves those rows) or no
// features. Built once per model.
template <FloatOrDouble T>
std::vector<T> gaussian_class_lanes(const T* means, const T* variances, const T* log_terms, int C,
                                    int F);

// For every row r < rows of X (row-major, F values each) and class c < C:
// jll[r * C + c] = the sum over j = 0 ... F - 1, in this order and starting from 0, of
// -0.5 * ((x_j - means[c F + j])^2 / variances[c F + j] + log_terms[c F + j]).
// `variances` already include the epsilon; `log_terms` hold ln(2 pi v) of those variances;
// `class_lanes` = gaussian_class_lanes of the three. `columns` is scratch for
// F * kGaussianBlockRows<T> values (one block of rows, transposed).
template <FloatOrDouble T>
void gaussian_log_likelihoods(const T* X, int rows, int F, int C, const T* means,
                              const T* variances, const T* log_terms, const T* class_lanes, T* jll,
                              T* columns);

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
