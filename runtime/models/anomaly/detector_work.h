// The load work of the anomaly detectors, in steps of about a nanosecond of one core of a slow
// machine: the weight of each kind of step (measured in bench/README.md, "Load work: the
// weights"), the values that make a step slower than its weight, the steps of the local outlier
// factor's searches counted before they start, and the meter its searches charge, before each
// step, with the rest. Used by the tables (lof_tables.cc), the scoring (local_outlier_factor.cc,
// anomaly_node.cc) and the loader, which counts a case's rows before they run. The meter is safe
// from any thread; everything else is a pure function.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/graph/run_work.h"

namespace zyvo::rt::impl {

// A pair's comparison with the row's limit, and its share of the candidate list.
inline constexpr uint64_t kLofPairSteps = 2;
// The terms of the vector kernels (Euclidean, Manhattan, Chebyshev, and the bounds of the other
// exponents) cost a quarter step each: a pair of d features takes d / 4.
inline constexpr uint64_t kLofTermsPerStep = 4;
// A power of a difference, or the root of a sum of powers, on values that are not awkward.
inline constexpr uint64_t kLofPowerSteps = 20;
// A term or a power that meets an awkward value, whatever the metric.
inline constexpr uint64_t kLofAwkwardSteps = 100;
// A candidate that a selection ranks (a few passes of unpredictable comparisons).
inline constexpr uint64_t kLofSelectionSteps = 20;
// The sort of a row's k neighbours: this many steps a neighbour and bit of k.
inline constexpr uint64_t kLofSortSteps = 8;

// The work of a local outlier factor's searches passed the allowance its meter was given.
struct LofWorkExceeded : std::length_error {
  using std::length_error::length_error;
};

// Counts the steps a search is about to take against an allowance. Safe from any thread.
class LofWorkMeter {
 public:
  explicit LofWorkMeter(uint64_t allowance) : allowance_(allowance) {}
  LofWorkMeter(const LofWorkMeter&) = delete;
  LofWorkMeter& operator=(const LofWorkMeter&) = delete;

  // Adds `steps` that are about to run; throws LofWorkExceeded, leaving them counted, when the
  // total passes the allowance.
  void charge(uint64_t steps) {
    const uint64_t before = used_.fetch_add(steps, std::memory_order_relaxed);
    if (steps > allowance_ || before > allowance_ - steps) {
      throw LofWorkExceeded(
          "zyvo: local outlier factor: the work its search counts as it runs "
          "passes its allowance of " +
          std::to_string(allowance_) + " steps");
    }
  }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t allowance() const { return allowance_; }

 private:
  const uint64_t allowance_;
  std::atomic<uint64_t> used_{0};
};

// Whether the search skips pairs by a lower bound of their distance before it takes their powers
// (lof_search.cc): an exponent above 1 other than 2 and infinity, with a margin that the rounding
// of n_features terms cannot bridge. Its powers are then counted as the search takes them;
// without a bound (p <= 1, NaN) every pair's powers are counted before the search.
bool lof_bounds_powers(double p, int64_t n_features);
// The relative margin by which a bound must pass a limit for the pair to be skipped.
double lof_bound_margin(double p, int64_t n_features);

// The magnitudes at which a term of exponent p may leave the processor's fast path: denormal
// operands, and powers (or squares) that come out denormal. A value is awkward when it is nonzero
// below `below` or above `above`; a row is awkward when one of its values is, and a difference
// when it is. Zero, infinities and NaN are not: their powers take fast paths.
struct LofAwkward {
  double below = 0.0;
  double above = std::numeric_limits<double>::infinity();

  bool operator()(double value) const {
    const double magnitude = std::fabs(value);
    return (magnitude < below && magnitude != 0.0) || magnitude > above;
  }
};
LofAwkward lof_awkward_values(double p);
// One flag a row of `rows` (n x d values, row-major): whether it holds a value awkward for p;
// empty when none does.
std::vector<uint8_t> lof_awkward_rows(const double* rows, int64_t n, int64_t d, double p);

// Neighbour entries precompute_lof keeps between its two passes at most; beyond them it searches
// twice instead.
inline constexpr int64_t kLofHeldNeighbours = int64_t{1} << 23;
// Whether precompute_lof keeps every row's neighbours (n_samples x the neighbours counted,
// at most kLofHeldNeighbours) and so searches once.
bool lof_holds_neighbours(int64_t n_samples, int64_t n_neighbors);

// The steps counted before the tables' search starts (precompute_lof): every pair of the
// n_samples x (n_samples - 1) of a search its comparison and its kernel's terms (a quarter step a
// term; for exponents whose powers no bound can skip, every power), a pair that
// involves one of the `awkward_rows` every term at the awkward weight instead, and every row the
// sort of its neighbours; twice when the neighbours are not kept. What depends on the rows'
// order (the powers of the pairs that no bound skips, and the selections) is charged as it runs.
// 0 without features or with fewer than two samples: no search.
uint64_t lof_precompute_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors, double p,
                              int64_t awkward_rows = 0);

// The steps counted before one row is scored: a pair's steps against every reference row (at the
// awkward weight for the `awkward_rows` of the reference) and the sort of its neighbours.
uint64_t lof_row_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors, double p,
                       int64_t awkward_rows);

// What a scored row that holds an awkward value costs beyond lof_row_steps, at most: every term
// of every pair at the awkward weight.
uint64_t lof_awkward_row_steps(int64_t n_samples, int64_t n_features, double p);

}  // namespace zyvo::rt::impl
