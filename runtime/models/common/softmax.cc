/*
 * Turns each row of scores into shares of its total in three passes: subtract the row's maximum,
 * take the exponentials of the whole block in one call, then scale each row by its own sum.
 */
#include "runtime/models/common/softmax.h"

#include <cstddef>
#include <cstdint>

#include "runtime/models/common/vector_exp.h"

namespace zyvo::rt::impl {

void softmax_rows(float* data, int rows, int cols) {
  // A negative count must leave here, as the size_t casts below would make it huge.
  if (cols < 1 || rows < 1) return;
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<int64_t>(r) * cols;
    float m = row[0];
    for (int k = 1; k < cols; ++k) {
      if (row[k] > m) m = row[k];
    }
    for (int k = 0; k < cols; ++k) row[k] -= m;
  }
  // The exponentials of the whole block at once, eight at a time (std::exp's bits).
  exp_in_place(data, static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (int r = 0; r < rows; ++r) {
    float* row = data + static_cast<int64_t>(r) * cols;
    float sum = 0.0f;
    for (int k = 0; k < cols; ++k) sum += row[k];
    const float inverse = 1.0f / sum;
    for (int k = 0; k < cols; ++k) row[k] *= inverse;
  }
}

}  // namespace zyvo::rt::impl
