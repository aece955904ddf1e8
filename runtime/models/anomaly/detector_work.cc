#include "runtime/models/anomaly/detector_work.h"

#include <algorithm>
#include <bit>

#include "runtime/core/tensor_size.h"
#include "runtime/models/anomaly/lof_distance.h"

namespace zyvo::rt::impl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The terms of a pair that may meet an awkward value: its features, and the root of a sum of
// powers.
uint64_t pair_terms(uint64_t d, double p) { return is_plain_exponent(p) ? d : d + 1; }

// A pair of rows that are not awkward, counted before the search.
uint64_t clean_pair_steps(uint64_t d, double p) {
  if (is_plain_exponent(p) || lof_bounds_powers(p, static_cast<int64_t>(d))) {
    return kLofPairSteps + d / kLofTermsPerStep;
  }
  return saturating_add(kLofPairSteps, saturating_mul(d + 1, kLofPowerSteps));
}

uint64_t awkward_pair_steps(uint64_t d, double p) {
  return saturating_add(clean_pair_steps(d, p), saturating_mul(pair_terms(d, p), kLofAwkwardSteps));
}

uint64_t sort_steps(uint64_t k) { return saturating_mul(k, kLofSortSteps * std::bit_width(k)); }

}  // namespace

double lof_bound_margin(double p, int64_t n_features) {
  // Below 1 a sum of powers can be far above the bounds the vector kernels give (d^(1/p - 1)
  // times the Manhattan distance), so no bound serves.
  if (!(p > 1.0) || is_plain_exponent(p)) return kInf;
  // The rounding of the bound's sum and of the distance's powers, sum and root, each a few units
  // in the last place a term, with room to spare.
  return 1e-9 + (static_cast<double>(std::max<int64_t>(n_features, 0)) + 8.0) * 0x1p-47;
}

bool lof_bounds_powers(double p, int64_t n_features) {
  return lof_bound_margin(p, n_features) < 0.25;
}

LofAwkward lof_awkward_values(double p) {
  LofAwkward awkward;
  // pow(x, 0) and pow(x, NaN) take their fast paths whatever x holds.
  if (p == 0.0 || std::isnan(p)) return awkward;
  if (p == 2.0) {
    awkward.below = 0x1p-450;  // squares below 2^-900 come near the denormals
    return awkward;
  }
  if (is_plain_exponent(p)) {
    awkward.below = 0x1p-960;  // sums and maxima of denormals
    return awkward;
  }
  if (p > 0.0) {
    // |x|^p below 2^-960, or x itself denormal.
    awkward.below = std::max(0x1p-960, std::exp2(-960.0 / p));
    return awkward;
  }
  // A negative exponent takes the powers of small differences to overflow (a fast path), and those
  // of large ones, up to twice the largest value, towards the denormals.
  awkward.below = 0x1p-960;
  const double exponent = 960.0 / -p;
  awkward.above = exponent >= 1023.0 ? kInf : std::exp2(exponent - 1.0);
  return awkward;
}

std::vector<uint8_t> lof_awkward_rows(const double* rows, int64_t n, int64_t d, double p) {
  const LofAwkward awkward = lof_awkward_values(p);
  std::vector<uint8_t> flags;
  if (!(awkward.below > 0.0) && awkward.above == kInf) return flags;
  for (int64_t i = 0; i < n; ++i) {
    const double* row = rows + static_cast<size_t>(i) * static_cast<size_t>(d);
    if (!std::any_of(row, row + d, awkward)) continue;
    if (flags.empty()) flags.assign(static_cast<size_t>(n), 0);
    flags[static_cast<size_t>(i)] = 1;
  }
  return flags;
}

bool lof_holds_neighbours(int64_t n_samples, int64_t n_neighbors) {
  const int64_t k = std::clamp<int64_t>(n_neighbors, 1, std::max<int64_t>(n_samples - 1, 1));
  return n_samples <= kLofHeldNeighbours / k;
}

uint64_t lof_precompute_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors, double p,
                              int64_t awkward_rows) {
  if (n_samples < 2 || n_features <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(n_samples);
  const uint64_t k = static_cast<uint64_t>(std::clamp<int64_t>(n_neighbors, 1, n_samples - 1));
  const uint64_t d = static_cast<uint64_t>(n_features);
  const uint64_t a = static_cast<uint64_t>(std::clamp<int64_t>(awkward_rows, 0, n_samples));
  const uint64_t searches = lof_holds_neighbours(n_samples, n_neighbors) ? 1 : 2;
  // Ordered pairs with an awkward row on either side: a (2n - a - 1) of the n (n - 1).
  const uint64_t awkward_pairs = saturating_mul(a, 2 * n - a - 1);
  const uint64_t clean_pairs = saturating_mul(n, n - 1) - awkward_pairs;
  const uint64_t search =
      saturating_add(saturating_add(saturating_mul(clean_pairs, clean_pair_steps(d, p)),
                                    saturating_mul(awkward_pairs, awkward_pair_steps(d, p))),
                     saturating_mul(n, sort_steps(k)));
  return saturating_mul(search, searches);
}

uint64_t lof_row_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors, double p,
                       int64_t awkward_rows) {
  if (n_samples < 1) return 0;
  const uint64_t n = static_cast<uint64_t>(n_samples);
  const uint64_t k = static_cast<uint64_t>(std::clamp<int64_t>(n_neighbors, 1, n_samples));
  const uint64_t d = static_cast<uint64_t>(std::max<int64_t>(n_features, 0));
  const uint64_t a = static_cast<uint64_t>(std::clamp<int64_t>(awkward_rows, 0, n_samples));
  return saturating_add(saturating_add(saturating_mul(n - a, clean_pair_steps(d, p)),
                                       saturating_mul(a, awkward_pair_steps(d, p))),
                        sort_steps(k));
}

uint64_t lof_awkward_row_steps(int64_t n_samples, int64_t n_features, double p) {
  if (n_samples < 1) return 0;
  const uint64_t d = static_cast<uint64_t>(std::max<int64_t>(n_features, 0));
  return saturating_mul(static_cast<uint64_t>(n_samples),
                        saturating_mul(pair_terms(d, p), kLofAwkwardSteps));
}

}  // namespace zyvo::rt::impl
