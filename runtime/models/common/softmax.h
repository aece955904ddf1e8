// The single-precision softmax over the rows of a class-score matrix that the naive Bayes,
// clustering and anomaly models publish as probabilities. Pure function on the caller's buffer;
// safe from any thread.
#pragma once

namespace zyvo::rt::impl {

// For each of `rows` rows of `cols` values (row-major, in place): m = a running maximum started
// at column 0 that skips NaN in later columns; e_k = exp(v_k - m); S = e_0 + e_1 + ... in
// column order; every e_k is multiplied by the one reciprocal 1 / S. A NaN in column 0, or any
// +inf, gives a NaN row. cols < 1 does nothing.
void softmax_rows(float* data, int rows, int cols);

}  // namespace zyvo::rt::impl
