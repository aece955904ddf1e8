// The AVX2 kernel of project_rows: eight components per register, up to four registers per pass
// over a row, each lane adding its terms in increasing inner index with a separate multiply and
// add (never a fused one), so that every lane rounds as the scalar twin does.
#include <immintrin.h>

#include <vector>

#include "runtime/ops/features/linear_project.h"

namespace zyvo::rt::impl {
namespace {

// Components [first, first + 8 * Blocks) of one centred row.
template <int Blocks>
void project_blocks(const float* v, int depth, const float* packed, int padded, int first,
                    float* lanes) {
  __m256 acc[Blocks];
  for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
  const float* column = packed + first;
  for (int j = 0; j < depth; ++j, column += padded) {
    const __m256 value = _mm256_set1_ps(v[j]);
    for (int b = 0; b < Blocks; ++b) {
      const __m256 term = _mm256_mul_ps(value, _mm256_loadu_ps(column + 8 * b));
      acc[b] = _mm256_add_ps(acc[b], term);
    }
  }
  for (int b = 0; b < Blocks; ++b) _mm256_storeu_ps(lanes + 8 * b, acc[b]);
}

}  // namespace

void project_rows(const float* x, int64_t x_stride, int rows, const float* mean,
                  const PackedComponents& c, float* out) {
  if (rows <= 0 || c.count <= 0) return;
  std::vector<float> centred(static_cast<size_t>(c.depth));
  std::vector<float> lanes(static_cast<size_t>(c.padded));
  for (int i = 0; i < rows; ++i) {
    const float* row = x + int64_t{i} * x_stride;
    for (int j = 0; j < c.depth; ++j) centred[j] = mean != nullptr ? row[j] - mean[j] : row[j];
    int first = 0;
    for (; first + 32 <= c.padded; first += 32) {
      project_blocks<4>(centred.data(), c.depth, c.values.data(), c.padded, first,
                        lanes.data() + first);
    }
    for (; first < c.padded; first += 8) {
      project_blocks<1>(centred.data(), c.depth, c.values.data(), c.padded, first,
                        lanes.data() + first);
    }
    float* target = out + int64_t{i} * c.count;
    for (int k = 0; k < c.count; ++k) target[k] = lanes[k];
  }
}

}  // namespace zyvo::rt::impl
