// What the local outlier factor's neighbour search and its load-time tables share: the Minkowski
// distance of two rows by the exponent, and the total order of (distance, index) candidates.
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {

// An exponent whose distance needs no power: 1, 2 and either infinity.
inline bool is_plain_exponent(double p) {
  return p == 1.0 || p == 2.0 || std::fabs(p) > std::numeric_limits<double>::max();
}

inline double minkowski(const double* a, const double* b, int n, double p) {
  if (p == 2.0) return std::sqrt(squared_distance(a, b, n));
  double sum = 0.0;
  if (p == 1.0) {
    for (int j = 0; j < n; ++j) sum += std::fabs(a[j] - b[j]);
    return sum;
  }
  if (std::fabs(p) > std::numeric_limits<double>::max()) {
    for (int j = 0; j < n; ++j) sum = std::max(sum, std::fabs(a[j] - b[j]));
    return sum;
  }
  for (int j = 0; j < n; ++j) sum += std::pow(std::fabs(a[j] - b[j]), p);
  return std::pow(sum, 1.0 / p);
}

struct LofCandidate {
  double distance;
  int index;
};

// Ascending distance, NaN after every number, then ascending index: a total order, so a partial
// sort or a selection is defined whatever the rows hold.
// A function object, so that the sorts and selections inline it.
struct Nearer {
  bool operator()(const LofCandidate& a, const LofCandidate& b) const {
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
    return a.index < b.index;
  }
};
inline constexpr Nearer nearer{};

}  // namespace zyvo::rt::impl
