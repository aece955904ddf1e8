#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

#include <cstdint>

#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {

template <FloatOrDouble T>
void gaussian_log_likelihoods(const T* X, int rows, int F, int C, const T* means,
                              const T* variances, const T* log_terms, T* jll, T* columns) {
  using L = SimdLanes<T>;
  constexpr int w = L::kLanes;
  static_assert(w == kGaussianBlockRows<T>);
  const int64_t nf = F;
  // One block of w rows, transposed: feature j of the block's rows at columns[j * w ...].
  alignas(32) T lanes[w];
  const typename L::V half = L::broadcast(T(-0.5));
  int64_t r0 = 0;
  for (; r0 + w <= rows; r0 += w) {
    for (int l = 0; l < w; ++l) {
      const T* x = X + (r0 + l) * nf;
      for (int64_t j = 0; j < nf; ++j) columns[j * w + l] = x[j];
    }
    for (int64_t c = 0; c < C; ++c) {
      const T* mu = means + c * nf;
      const T* v = variances + c * nf;
      const T* lt = log_terms + c * nf;
      typename L::V sum = L::zero();
      for (int64_t j = 0; j < nf; ++j) {
        const typename L::V d = L::sub(L::load(columns + j * w), L::broadcast(mu[j]));
        const typename L::V term =
            L::add(L::div(L::mul(d, d), L::broadcast(v[j])), L::broadcast(lt[j]));
        sum = L::add(sum, L::mul(half, term));
      }
      L::store(lanes, sum);
      for (int l = 0; l < w; ++l) jll[(r0 + l) * C + c] = lanes[l];
    }
  }
  if (r0 < rows) {
    reference::gaussian_log_likelihoods(X + r0 * nf, static_cast<int>(rows - r0), F, C, means,
                                        variances, log_terms, jll + r0 * C);
  }
}

template void gaussian_log_likelihoods<float>(const float*, int, int, int, const float*,
                                              const float*, const float*, float*, float*);
template void gaussian_log_likelihoods<double>(const double*, int, int, int, const double*,
                                               const double*, const double*, double*, double*);

}  // namespace zyvo::rt::impl
