#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

#include <immintrin.h>

#include <cstdint>
#include <vector>

namespace zyvo::rt::impl {
namespace {

template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m256;
  static constexpr int kWidth = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float v) { return _mm256_set1_ps(v); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
};

template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr int kWidth = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V set1(double v) { return _mm256_set1_pd(v); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
};

}  // namespace

template <FloatOrDouble T>
void gaussian_log_likelihoods(const T* X, int rows, int F, int C, const T* means,
                              const T* variances, const T* log_terms, T* jll) {
  using L = Lanes<T>;
  constexpr int w = L::kWidth;
  const int64_t nf = F;
  // One block of w rows, transposed: feature j of the block's rows at columns[j * w ...].
  std::vector<T> columns(static_cast<size_t>(nf) * w);
  alignas(32) T lanes[w];
  const typename L::V half = L::set1(T(-0.5));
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
        const typename L::V d = L::sub(L::load(columns.data() + j * w), L::set1(mu[j]));
        const typename L::V term = L::add(L::div(L::mul(d, d), L::set1(v[j])), L::set1(lt[j]));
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
                                              const float*, const float*, float*);
template void gaussian_log_likelihoods<double>(const double*, int, int, int, const double*,
                                               const double*, const double*, double*);

}  // namespace zyvo::rt::impl
