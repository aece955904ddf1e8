// Helpers for the tests that hold a vector kernel against its scalar twin: bit-for-bit comparison
// (any NaN matches any NaN, since payloads are not part of the kernels' contract), the values
// that exercise the edge cases of floating-point arithmetic, and the check that a batch gives each
// row the bits it gets alone. Header-only; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zyvo::rt::testing {

// a and b have the same bits, or are both NaN.
template <typename T>
bool same_bits_or_nan(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// NaN, both infinities, both zeros, the smallest and a mid-range denormal, the largest and
// smallest normal values and 1 of both signs.
template <typename T>
std::vector<T> edge_values() {
  using L = std::numeric_limits<T>;
  return {L::quiet_NaN(), L::infinity(),   -L::infinity(),   T(0),
          -T(0),          L::denorm_min(), -L::denorm_min(), L::min() / T(3),
          L::max(),       L::min(),        -L::max(),        T(1),
          T(-1)};
}

// `count` values uniform in [lo, hi); every `every`-th of them (none for 0) replaced by an edge
// value, in turn.
template <typename T>
std::vector<T> values_with_edges(size_t count, std::mt19937& rng, double lo, double hi,
                                 size_t every) {
  std::uniform_real_distribution<double> value(lo, hi);
  const std::vector<T> edges = edge_values<T>();
  std::vector<T> out(count);
  size_t next_edge = 0;
  for (size_t i = 0; i < count; ++i) {
    out[i] = every != 0 && i % every == every - 1 ? edges[next_edge++ % edges.size()]
                                                  : static_cast<T>(value(rng));
  }
  return out;
}

// `impl.compute(X, rows, labels, values)` (one float label and `cols` float values per row, as the
// clustering and naive Bayes implementations write them) over all `rows` rows of X at once gives
// every row what the same call gives it alone.
template <class Impl, typename T>
void expect_batch_gives_each_row_its_own_bits(const Impl& impl, const std::vector<T>& X, int rows,
                                              int features, int cols, const std::string& what) {
  std::vector<float> labels(static_cast<size_t>(rows)), values(static_cast<size_t>(rows) * cols);
  std::vector<float> label(1), value(static_cast<size_t>(cols));
  impl.compute(X.data(), rows, labels.data(), values.data());
  for (int r = 0; r < rows; ++r) {
    impl.compute(X.data() + static_cast<size_t>(r) * features, 1, label.data(), value.data());
    EXPECT_EQ(labels[r], label[0]) << what << " row " << r;
    for (int c = 0; c < cols; ++c) {
      EXPECT_TRUE(same_bits_or_nan(values[static_cast<size_t>(r) * cols + c], value[c]))
          << what << " row " << r << " column " << c;
    }
  }
}

}  // namespace zyvo::rt::testing
