// The run kernel for AVX-512: the AVX2 kernel's steps with sixteen floats (eight doubles) a
// register, the stretch's last lanes under a mask; a multiplication per term, so the same bits.
#include <immintrin.h>

#include "runtime/core/cpu_features.h"
#include "runtime/ops/features/polynomial_runs.h"

namespace zyvo::rt::impl::avx512 {
namespace {

ZYVO_AVX512_KERNEL void scale(float product, const float* source, float* out, uint32_t length) {
  const __m512 p = _mm512_set1_ps(product);
  uint32_t k = 0;
  for (; k + 16 <= length; k += 16) {
    _mm512_storeu_ps(out + k, _mm512_mul_ps(p, _mm512_loadu_ps(source + k)));
  }
  if (k < length) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (length - k)) - 1);
    _mm512_mask_storeu_ps(out + k, tail, _mm512_mul_ps(p, _mm512_maskz_loadu_ps(tail, source + k)));
  }
}

ZYVO_AVX512_KERNEL void scale(double product, const double* source, double* out, uint32_t length) {
  const __m512d p = _mm512_set1_pd(product);
  uint32_t k = 0;
  for (; k + 8 <= length; k += 8) {
    _mm512_storeu_pd(out + k, _mm512_mul_pd(p, _mm512_loadu_pd(source + k)));
  }
  if (k < length) {
    const __mmask8 tail = static_cast<__mmask8>((1u << (length - k)) - 1);
    _mm512_mask_storeu_pd(out + k, tail, _mm512_mul_pd(p, _mm512_maskz_loadu_pd(tail, source + k)));
  }
}

}  // namespace

template <FloatOrDouble T>
ZYVO_AVX512_KERNEL void run_terms(const TermRuns& runs, const T* values, T* row_out) {
  for_each_run(runs, values, row_out, static_cast<void (*)(T, const T*, T*, uint32_t)>(&scale));
}

template void run_terms(const TermRuns&, const float*, float*);
template void run_terms(const TermRuns&, const double*, double*);

}  // namespace zyvo::rt::impl::avx512
