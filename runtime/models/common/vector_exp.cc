#include "runtime/models/common/vector_exp.h"

#include <immintrin.h>

#include <cstdint>

#include "runtime/models/common/exp_table.h"
#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {
namespace {

// x = k ln2 / N + r: kd = x N / ln2 rounded to an integer by adding 1.5 * 2^52, whose low bits
// then hold k.
constexpr double kShift = 0x1.8p52;

// Single precision, N = 32 (every fourth entry of the table), worked in double: the constants of
// the C library's expf.
constexpr double kFloatInvLn2N = 0x1.71547652b82fep+5;
constexpr double kFloatC0 = 0x1.c6af84b912394p-20;
constexpr double kFloatC1 = 0x1.ebfce50fac4f3p-13;
constexpr double kFloatC2 = 0x1.62e42ff0c52d6p-6;
// Exponent field (bits 20 to 30) at and above which expf leaves its main path: |x| >= 88.
constexpr int kFloatSpecialTop = 0x42b;

// Double precision, N = 128: the constants of the C library's exp.
constexpr double kInvLn2N = 0x1.71547652b82fep+7;
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;
// Exponent fields (bits 52 to 62) of the main path: 2^-54 <= |x| < 512. Below it exp is 1 + x.
constexpr int64_t kTinyTop = 0x3c9;
constexpr int64_t kLargeTop = 0x408;

const long long* table() { return reinterpret_cast<const long long*>(kExpTable); }

// Four floats widened to double, through expf's main path, narrowed back.
inline __m128 expf_main(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d shift = _mm256_set1_pd(kShift);
  const __m256d inv_ln2n = _mm256_set1_pd(kFloatInvLn2N);
  const __m256d shifted = _mm256_fmadd_pd(inv_ln2n, xd, shift);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_fmsub_pd(inv_ln2n, xd, kd);
  // Entry 2 (4 (k mod 32)) + 1 of the table is 2^((k mod 32) / 32) minus (k mod 32) << 47.
  const __m256i index = _mm256_add_epi64(
      _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(31)), 3), _mm256_set1_epi64x(1));
  const __m256i scale_bits =
      _mm256_add_epi64(_mm256_i64gather_epi64(table(), index, 8), _mm256_slli_epi64(ki, 47));
  const __m256d scale = _mm256_castsi256_pd(scale_bits);
  const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(kFloatC0), _mm256_set1_pd(kFloatC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(kFloatC2), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, scale));
}

// Eight floats through expf's main path, four at a time.
inline __m256 exp_main(__m256 x) {
  return _mm256_set_m128(expf_main(_mm256_extractf128_ps(x, 1)),
                         expf_main(_mm256_castps256_ps128(x)));
}

// Four doubles through exp's main path; lanes with |x| < 2^-54 get 1 + x, as exp gives them.
inline __m256d exp_main(__m256d x) {
  const __m256d shift = _mm256_set1_pd(kShift);
  const __m256d shifted = _mm256_fmadd_pd(x, _mm256_set1_pd(kInvLn2N), shift);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2HiN), x);
  r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2LoN), r);
  const __m256i index = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
  const __m256d tail = _mm256_castsi256_pd(_mm256_i64gather_epi64(table(), index, 8));
  const __m256i scale_bits =
      _mm256_add_epi64(_mm256_i64gather_epi64(table() + 1, index, 8), _mm256_slli_epi64(ki, 45));
  const __m256d scale = _mm256_castsi256_pd(scale_bits);
  const __m256d low = _mm256_fmadd_pd(r, _mm256_set1_pd(kC3), _mm256_set1_pd(kC2));
  const __m256d with_tail = _mm256_add_pd(r, tail);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d high = _mm256_fmadd_pd(r, _mm256_set1_pd(kC5), _mm256_set1_pd(kC4));
  const __m256d partial = _mm256_fmadd_pd(low, r2, with_tail);
  const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), high, partial);
  const __m256d result = _mm256_fmadd_pd(scale, tmp, scale);
  const __m256i top =
      _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(x), 52), _mm256_set1_epi64x(0x7ff));
  const __m256i tiny = _mm256_cmpgt_epi64(_mm256_set1_epi64x(kTinyTop), top);
  return _mm256_blendv_pd(result, _mm256_add_pd(_mm256_set1_pd(1.0), x), _mm256_castsi256_pd(tiny));
}

// The lanes (a bit each) that leave the main path and take std::exp.
inline int special_lanes(__m256 x) {
  const __m256i top =
      _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
  return _mm256_movemask_ps(
      _mm256_castsi256_ps(_mm256_cmpgt_epi32(top, _mm256_set1_epi32(kFloatSpecialTop - 1))));
}

inline int special_lanes(__m256d x) {
  const __m256i top =
      _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(x), 52), _mm256_set1_epi64x(0x7ff));
  return _mm256_movemask_pd(
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(top, _mm256_set1_epi64x(kLargeTop - 1))));
}

}  // namespace

template <FloatOrDouble T>
void exp_in_place(T* values, size_t n) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  size_t i = 0;
  for (; i + L <= n; i += L) {
    const typename S::V x = S::load(values + i);
    const int special = special_lanes(x);
    alignas(32) T original[L];
    if (special != 0) S::store(original, x);
    S::store(values + i, exp_main(x));
    if (special == 0) continue;
    for (int l = 0; l < L; ++l) {
      if (special & (1 << l)) values[i + l] = std::exp(original[l]);
    }
  }
  for (; i < n; ++i) values[i] = std::exp(values[i]);
}

template void exp_in_place(float*, size_t);
template void exp_in_place(double*, size_t);

}  // namespace zyvo::rt::impl
