/*
 * Finds class probabilities from pairwise ones by iterating on a k x k matrix Q built from r. Each
 * sweep recomputes Qp and pQp, tests for convergence, then adjusts one class at a time while
 * keeping p, Qp and pQp in step.
 */
#include "runtime/models/svm/multiclass_probability.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zyvo::rt::impl {

void multiclass_probability(int k, const double* r, double* p) {
  const int64_t n = k;
  auto at = [n](const double* m, int64_t i, int64_t j) { return m[i * n + j]; };
  std::vector<double> Q(static_cast<size_t>(n * n));
  std::vector<double> Qp(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    p[t] = 1.0 / static_cast<double>(k);
    double diagonal = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      if (j == t) continue;
      diagonal += at(r, j, t) * at(r, j, t);
    }
    Q[t * n + t] = diagonal;
    // Rows before t are finished, so their mirrored entries can be copied; Q is symmetric.
    for (int64_t j = 0; j < t; ++j) Q[t * n + j] = Q[j * n + t];
    for (int64_t j = t + 1; j < n; ++j) Q[t * n + j] = -at(r, j, t) * at(r, t, j);
  }
  const int max_iter = std::max(100, k);
  const double eps = 0.005 / static_cast<double>(k);
  for (int iter = 0; iter < max_iter; ++iter) {
    double pQp = 0.0;
    for (int64_t t = 0; t < n; ++t) {
      double sum = 0.0;
      for (int64_t j = 0; j < n; ++j) sum += Q[t * n + j] * p[j];
      Qp[t] = sum;
      pQp += p[t] * Qp[t];
    }
    double max_error = 0.0;
    for (int64_t t = 0; t < n; ++t) {
      const double error = std::fabs(Qp[t] - pQp);
      if (error > max_error) max_error = error;
    }
    // For k = 1 the error is 0, so the loop ends before dividing by the zero diagonal.
    if (max_error < eps) break;
    for (int64_t t = 0; t < n; ++t) {
      const double diff = (pQp - Qp[t]) / Q[t * n + t];
      p[t] += diff;
      // Adding diff makes the sum of p 1 + diff, so p and Qp are divided by that and the quadratic
      // pQp by its square. This line needs the old Qp[t], so it must precede the loop below.
      pQp = (pQp + diff * (diff * Q[t * n + t] + 2.0 * Qp[t])) / ((1.0 + diff) * (1.0 + diff));
      const double shrink = 1.0 / (1.0 + diff);
      for (int64_t j = 0; j < n; ++j) {
        Qp[j] = (Qp[j] + diff * Q[t * n + j]) * shrink;
        p[j] *= shrink;
      }
      if (p[t] < 1e-7) p[t] = 1e-7;
    }
  }
}

}  // namespace zyvo::rt::impl
