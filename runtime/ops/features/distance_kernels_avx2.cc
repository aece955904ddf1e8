// The AVX2 kernels of the row sums: eight lanes per register, in the order the scalar twins use.
#include <immintrin.h>

#include <cmath>

#include "runtime/ops/features/distance_kernels.h"

namespace zyvo::rt::impl {
namespace {

// Spills the register so that both builds share the same scalar combination. The aligned store
// needs a 32-byte boundary, hence the alignas.
float finish(__m256 acc, float tail) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return detail::combine_lanes(lanes, tail);
}

}  // namespace

float dot(const float* a, const float* b, int n) {
  __m256 acc = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    // Multiply and add stay two separately rounded steps, as in the scalar twin; a fused
    // multiply-add rounds once and could change the last bits. Unaligned loads let rows start at
    // any float.
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j)));
  }
  float tail = 0.0f;
  for (; j < n; ++j) tail = tail + a[j] * b[j];
  return finish(acc, tail);
}

float squared_distance(const float* a, const float* b, int n) {
  __m256 acc = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
  }
  float tail = 0.0f;
  for (; j < n; ++j) {
    const float diff = a[j] - b[j];
    tail = tail + diff * diff;
  }
  return finish(acc, tail);
}

float abs_distance(const float* a, const float* b, int n) {
  // Every bit except the sign bit is set, so the AND below turns -2.5 into 2.5 and leaves 2.5
  // alone, which matches std::fabs.
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 acc = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j));
    acc = _mm256_add_ps(acc, _mm256_and_ps(diff, magnitude));
  }
  float tail = 0.0f;
  for (; j < n; ++j) tail = tail + std::fabs(a[j] - b[j]);
  return finish(acc, tail);
}

CosineSums cosine_sums(const float* a, const float* b, int n) {
  __m256 ab = _mm256_setzero_ps();
  __m256 aa = _mm256_setzero_ps();
  __m256 bb = _mm256_setzero_ps();
  int j = 0;
  // Each block is loaded once and feeds all three sums. Every accumulator sees the same terms in
  // the same order as a separate dot call, so s.ab equals dot(a, b, n).
  for (; j + 8 <= n; j += 8) {
    const __m256 va = _mm256_loadu_ps(a + j);
    const __m256 vb = _mm256_loadu_ps(b + j);
    ab = _mm256_add_ps(ab, _mm256_mul_ps(va, vb));
    aa = _mm256_add_ps(aa, _mm256_mul_ps(va, va));
    bb = _mm256_add_ps(bb, _mm256_mul_ps(vb, vb));
  }
  // One tail per sum, kept out of the lanes because combine_lanes adds it last.
  float tab = 0.0f;
  float taa = 0.0f;
  float tbb = 0.0f;
  for (; j < n; ++j) {
    tab = tab + a[j] * b[j];
    taa = taa + a[j] * a[j];
    tbb = tbb + b[j] * b[j];
  }
  CosineSums s;
  s.ab = finish(ab, tab);
  s.aa = finish(aa, taa);
  s.bb = finish(bb, tbb);
  return s;
}

}  // namespace zyvo::rt::impl
