// AVX2 vector wrappers over float (eight lanes) and double (four lanes) for the model kernels
// (linear and network products, tiled distances, exponentials), so one kernel template serves
// both precisions. Inline and stateless; safe from any thread.
#pragma once

#include <immintrin.h>

namespace zyvo::rt::impl {

template <typename T>
struct SimdLanes;

template <>
struct SimdLanes<float> {
  using V = __m256;
  static constexpr int kLanes = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V broadcast(float x) { return _mm256_set1_ps(x); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  // Correctly rounded, as std::sqrt.
  static V sqrt(V a) { return _mm256_sqrt_ps(a); }
  // -a: the sign bit flipped, as the unary minus (so -(+0) is -0).
  static V negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  // a * b + c with one rounding.
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // The second operand whenever either is NaN, so max(x, 0) turns NaN into 0.
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  // Lanes summed pairwise: (0+4, 1+5, 2+6, 3+7), then (.+2), then (.+1).
  static float sum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
  }
};

template <>
struct SimdLanes<double> {
  using V = __m256d;
  static constexpr int kLanes = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V broadcast(double x) { return _mm256_set1_pd(x); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_pd(a); }
  static V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V max(V a, V b) { return _mm256_max_pd(a, b); }
  static double sum(V v) {
    __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    s = _mm_add_sd(s, _mm_unpackhi_pd(s, s));
    return _mm_cvtsd_f64(s);
  }
};

}  // namespace zyvo::rt::impl
