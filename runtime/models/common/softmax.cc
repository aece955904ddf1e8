#include "runtime/models/common/softmax.h"

#include <cmath>
#include <cstdint>

namespace zyvo::rt::impl {

void softmax_rows(float* data, int rows, int cols) {
  if (cols < 1) return;
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<int64_t>(r) * cols;
    float m = row[0];
    for (int k = 1; k < cols; ++k) {
      if (row[k] > m) m = row[k];
    }
    float sum = 0.0f;
    for (int k = 0; k < cols; ++k) {
      row[k] = std::exp(row[k] - m);
      sum += row[k];
    }
    const float inverse = 1.0f / sum;
    for (int k = 0; k < cols; ++k) row[k] *= inverse;
  }
}

}  // namespace zyvo::rt::impl
