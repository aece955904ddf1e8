// Helpers for the tests that hold a vector kernel against its scalar twin: bit-for-bit comparison
// (any NaN matches any NaN, since payloads are not part of the kernels' contract) and the values
// that exercise the edge cases of floating-point arithmetic. Header-only; plain functions.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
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

}  // namespace zyvo::rt::testing
