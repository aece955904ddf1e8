// The run kernel for AVX2: each run's product broadcast and multiplied into eight floats (four
// doubles) of its stretch a register, the run's last terms one at a time; a multiplication per
// term, as the scalar twin's, so the same bits.
#include <immintrin.h>

#include "runtime/ops/features/polynomial_runs.h"

namespace zyvo::rt::impl::avx2 {
namespace {

void scale(float product, const float* source, float* out, uint32_t length) {
  const __m256 p = _mm256_set1_ps(product);
  uint32_t k = 0;
  for (; k + 8 <= length; k += 8) {
    _mm256_storeu_ps(out + k, _mm256_mul_ps(p, _mm256_loadu_ps(source + k)));
  }
  for (; k < length; ++k) out[k] = product * source[k];
}

void scale(double product, const double* source, double* out, uint32_t length) {
  const __m256d p = _mm256_set1_pd(product);
  uint32_t k = 0;
  for (; k + 4 <= length; k += 4) {
    _mm256_storeu_pd(out + k, _mm256_mul_pd(p, _mm256_loadu_pd(source + k)));
  }
  for (; k < length; ++k) out[k] = product * source[k];
}

}  // namespace

template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out) {
  for_each_run(runs, values, row_out, static_cast<void (*)(T, const T*, T*, uint32_t)>(&scale));
}

template void run_terms(const TermRuns&, const float*, float*);
template void run_terms(const TermRuns&, const double*, double*);

}  // namespace zyvo::rt::impl::avx2
