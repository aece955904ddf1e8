/*
 * Sums the Gaussian log-likelihood terms of each row and class along one of three routes. Full
 * blocks of w rows are transposed and scored one class at a time, with a row in each lane. Rows
 * left over are scored against the table from gaussian_class_lanes, with a class in each lane, or
 * by the scalar reference when that table is empty. The routes apply the same operations in the
 * same feature order, so a row's scores do not depend on where it falls in the batch.
 */
#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

#include <cstdint>

#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {
namespace {

// jll[r * C + c] of rows r < rows, a row at a time with a group of classes in the lanes of one
// register, from the table of gaussian_class_lanes.
template <FloatOrDouble T>
void class_lane_rows(const T* X, int rows, int F, int C, const T* class_lanes, T* jll) {
  using L = SimdLanes<T>;
  constexpr int w = L::kLanes;
  const int64_t nf = F;
  // A feature takes three runs of w values, so with w = 8 and F = 2 a group spans 48 values and
  // the group starting at class 8 begins at table offset 48.
  const int64_t group_stride = nf * 3 * w;
  alignas(32) T lanes[w];
  const typename L::V half = L::broadcast(T(-0.5));
  for (int64_t r = 0; r < rows; ++r) {
    const T* x = X + r * nf;
    T* out = jll + r * C;
    for (int64_t c0 = 0; c0 < C; c0 += w) {
      const T* table = class_lanes + c0 / w * group_stride;
      typename L::V sum = L::zero();
      for (int64_t j = 0; j < nf; ++j) {
        const T* feature = table + j * 3 * w;
        const typename L::V d = L::sub(L::broadcast(x[j]), L::load(feature));
        // The order (d * d / variance + log term) * -0.5 must stay as in the scalar reference;
        // regrouping it would change the rounding.
        const typename L::V term =
            L::add(L::div(L::mul(d, d), L::load(feature + w)), L::load(feature + 2 * w));
        sum = L::add(sum, L::mul(half, term));
      }
      L::store(lanes, sum);
      // The last group may be padded: with C = 10 and w = 8 its lanes 2 to 7 repeat class 9, and
      // storing them would run past this row's C cells.
      const int64_t classes = C - c0 < w ? C - c0 : w;
      for (int64_t l = 0; l < classes; ++l) out[c0 + l] = lanes[l];
    }
  }
}

}  // namespace

template <FloatOrDouble T>
std::vector<T> gaussian_class_lanes(const T* means, const T* variances, const T* log_terms, int C,
                                    int F) {
  constexpr int w = kGaussianBlockRows<T>;
  // The same test guards the use of the table in gaussian_log_likelihoods, so the two conditions
  // must change together.
  if (C < 2 || F < 1) return {};
  const int64_t nf = F;
  const int64_t groups = (static_cast<int64_t>(C) + w - 1) / w;
  std::vector<T> table(static_cast<size_t>(groups * nf * 3 * w));
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t j = 0; j < nf; ++j) {
      T* feature = table.data() + (g * nf + j) * 3 * w;
      for (int64_t l = 0; l < w; ++l) {
        // Lanes past the last class copy class C - 1, so they divide by a real variance instead of
        // the zeros the vector starts with.
        const int64_t c = g * w + l < C ? g * w + l : C - 1;
        feature[l] = means[c * nf + j];
        feature[w + l] = variances[c * nf + j];
        feature[2 * w + l] = log_terms[c * nf + j];
      }
    }
  }
  return table;
}

template <FloatOrDouble T>
void gaussian_log_likelihoods(const T* X, int rows, int F, int C, const T* means,
                              const T* variances, const T* log_terms, const T* class_lanes, T* jll,
                              T* columns) {
  using L = SimdLanes<T>;
  constexpr int w = L::kLanes;
  // The table and the scratch are sized by kGaussianBlockRows while the loops step by kLanes, so a
  // mismatch would misplace the reads.
  static_assert(w == kGaussianBlockRows<T>);
  const int64_t nf = F;
  // One block of w rows, transposed: feature j of the block's rows at columns[j * w ...].
  alignas(32) T lanes[w];
  const typename L::V half = L::broadcast(T(-0.5));
  int64_t r0 = 0;
  // With rows = 20 and w = 8 the blocks start at 0 and 8, and the 4 rows from 16 on are left for
  // the code below.
  for (; r0 + w <= rows; r0 += w) {
    for (int l = 0; l < w; ++l) {
      const T* x = X + (r0 + l) * nf;
      for (int64_t j = 0; j < nf; ++j) columns[j * w + l] = x[j];
    }
    for (int64_t c = 0; c < C; ++c) {
      const T* mu = means + c * nf;
      const T* v = variances + c * nf;
      const T* lt = log_terms + c * nf;
      typename L::V sum = L::zero();
      for (int64_t j = 0; j < nf; ++j) {
        const typename L::V d = L::sub(L::load(columns + j * w), L::broadcast(mu[j]));
        const typename L::V term =
            L::add(L::div(L::mul(d, d), L::broadcast(v[j])), L::broadcast(lt[j]));
        sum = L::add(sum, L::mul(half, term));
      }
      L::store(lanes, sum);
      // Neighbouring lanes are neighbouring rows, whose cells lie C apart in jll, so the register
      // cannot be stored there directly.
      for (int l = 0; l < w; ++l) jll[(r0 + l) * C + c] = lanes[l];
    }
  }
  if (r0 == rows) return;
  const int rest = static_cast<int>(rows - r0);
  if (C >= 2 && F >= 1) {
    class_lane_rows(X + r0 * nf, rest, F, C, class_lanes, jll + r0 * C);
  } else {
    reference::gaussian_log_likelihoods(X + r0 * nf, rest, F, C, means, variances, log_terms,
                                        jll + r0 * C);
  }
}

// The template bodies are in this file, so other files can link to just these instantiations.
template std::vector<float> gaussian_class_lanes<float>(const float*, const float*, const float*,
                                                        int, int);
template std::vector<double> gaussian_class_lanes<double>(const double*, const double*,
                                                          const double*, int, int);
template void gaussian_log_likelihoods<float>(const float*, int, int, int, const float*,
                                              const float*, const float*, const float*, float*,
                                              float*);
template void gaussian_log_likelihoods<double>(const double*, int, int, int, const double*,
                                               const double*, const double*, const double*, double*,
                                               double*);

}  // namespace zyvo::rt::impl
