/*
 * Sums products or squared differences of two equally long runs with fused multiply-adds. Both
 * entry points run the same loop and differ in one compile-time flag, while a per-type set of
 * register operations lets that loop serve float and double. A run passes through blocks of four
 * registers, then single registers, then scalars, and the partial sums are merged before the
 * scalar tail is added.
 */
#include "runtime/models/common/vector_sums.h"

#include <immintrin.h>

#include <cmath>

namespace zyvo::rt::impl {
namespace {

// The 256-bit register of T and its operations.
template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m256;
  static constexpr int kWidth = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // Folds the high half onto the low half, then pairs, then the last two: lanes v0 to v7 give
  // ((v0+v4)+(v2+v6))+((v1+v5)+(v3+v7)), so rounding follows that order and not index order.
  static float sum(V v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
  }
};

template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr int kWidth = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static double sum(V v) {
    const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
  }
};

// Sum over i < n of term(a + i, b + i) with four vector partial sums; `Square` selects
// (a - b)^2 instead of a * b.
template <typename T, bool Square>
T accumulate(const T* a, const T* b, int n) {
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
  typename L::V s0 = L::zero(), s1 = L::zero(), s2 = L::zero(), s3 = L::zero();
  int i = 0;
  // For 45 floats this loop takes 32, the single steps take 8 and the scalar loop the last 5.
  for (; i + 4 * w <= n; i += 4 * w) {
    s0 = step(L::load(a + i), L::load(b + i), s0);
    s1 = step(L::load(a + i + w), L::load(b + i + w), s1);
    s2 = step(L::load(a + i + 2 * w), L::load(b + i + 2 * w), s2);
    s3 = step(L::load(a + i + 3 * w), L::load(b + i + 3 * w), s3);
  }
  // At most three steps remain here, and they go into s0 because the partial sums are not merged
  // yet.
  for (; i + w <= n; i += w) s0 = step(L::load(a + i), L::load(b + i), s0);
  T sum = L::sum(L::add(L::add(s0, s1), L::add(s2, s3)));
  for (; i < n; ++i) {
    if constexpr (Square) {
      const T d = a[i] - b[i];
      sum = std::fma(d, d, sum);
    } else {
      sum = std::fma(a[i], b[i], sum);
    }
  }
  return sum;
}

}  // namespace

template <FloatOrDouble T>
T dot_product(const T* a, const T* b, int n) {
  return accumulate<T, false>(a, b, n);
}

template <FloatOrDouble T>
T squared_distance(const T* a, const T* b, int n) {
  return accumulate<T, true>(a, b, n);
}

template float dot_product<float>(const float*, const float*, int);
template double dot_product<double>(const double*, const double*, int);
template float squared_distance<float>(const float*, const float*, int);
template double squared_distance<double>(const double*, const double*, int);

}  // namespace zyvo::rt::impl
