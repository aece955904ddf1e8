/*
 * Computes SVM scores for a batch of rows. svm_compute zeroes the output and takes one of three
 * paths: pairwise probabilities, linear dot products or sums over kernel values; the last two
 * finish with the post transform. Both kernel-based paths receive one row of kernel values at a
 * time from for_each_kernel_row and need the tiles that tile_support_vectors built from the same
 * model. compute_kernel_row and compute_kernel_rows give the kernel values without any scoring.
 */
#include "runtime/models/svm/svm_decision.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "runtime/models/common/kernel_rows.h"
#include "runtime/models/common/tiled_sums.h"
#include "runtime/models/common/vector_sums.h"
#include "runtime/models/svm/multiclass_probability.h"

namespace zyvo::rt::impl {
namespace {

// An intercept that is too short counts as 0 for the missing entries, so an empty vector means no
// bias at all. probability_path also uses this for prob_b. Only the upper bound is checked; the
// index must not be negative.
template <FloatOrDouble T>
T bias(const std::vector<T>& intercept, int64_t index) {
  return index < static_cast<int64_t>(intercept.size()) ? intercept[static_cast<size_t>(index)]
                                                        : T(0);
}

template <FloatOrDouble T>
void linear_path(const SVMModelT<T>& model, const T* X, int rows, T* out, int cols) {
  const int nf = model.n_features;
  for (int64_t r = 0; r < rows; ++r) {
    const T* x = X + r * nf;
    for (int o = 0; o < model.n_outputs; ++o) {
      // Coefficients are stored one output after another: with 5 features, output 2 starts at
      // index 10.
      const T* w = model.coefficients.data() + static_cast<int64_t>(o) * nf;
      // Rows in `out` are `cols` apart, not n_outputs; a column this loop does not reach keeps the
      // 0 that svm_compute wrote.
      out[r * cols + o] = bias(model.intercept, o) + dot_product(w, x, nf);
    }
  }
}

// The model's support vectors as the kernel rows read them.
template <FloatOrDouble T>
SupportVectorSet<T> support_vector_set(const SVMModelT<T>& model,
                                       const SupportVectorTiles<T>& tiles) {
  // Passes pointers into the model and the tiles, so both must outlive the returned set.
  return {model.support_vectors.data(), tiles.tails.data(), model.n_sv, model.n_features};
}

template <FloatOrDouble T>
void kernel_path(const SVMModelT<T>& model, const SupportVectorTiles<T>& tiles, const T* X,
                 int rows, T* out, int cols) {
  for_each_kernel_row(
      kernel_params(model), support_vector_set(model, tiles), X, rows, [&](int64_t r, const T* K) {
        // K holds this row's kernel value for every support vector, and all outputs reuse it; only
        // the row of dual coefficients changes.
        for (int o = 0; o < model.n_outputs; ++o) {
          const T* dual = model.dual_coef.data() + static_cast<int64_t>(o) * model.n_sv;
          out[r * cols + o] = bias(model.intercept, o) + dot_product(dual, K, model.n_sv);
        }
      });
}

// Platt-scaled pair probability of a decision value, clamped to [1e-7, 0.9999999] in double.
template <FloatOrDouble T>
double platt_pair(T dec, T a, T b) {
  const T f = dec * a + b;
  T q;
  // Both branches compute 1 / (1 + exp(f)), but each takes exp of a value that is not positive, so
  // it cannot overflow. For f = 2 the first gives 0.1353 / 1.1353, about 0.119; f = 0 gives 0.5.
  if (f >= T(0)) {
    const T e = std::exp(-f);
    q = e / (T(1) + e);
  } else {
    q = T(1) / (T(1) + std::exp(f));
  }
  const double wide = static_cast<double>(q);
  // NaN leaves before the clamp, so the result does not hang on how min and max order their
  // operands. For other values the bounds keep both q and 1 - q above 0 in the pair matrix.
  if (std::isnan(wide)) return wide;
  return std::min(std::max(wide, 1e-7), 0.9999999);
}

template <FloatOrDouble T>
void probability_path(const SVMModelT<T>& model, const SupportVectorTiles<T>& tiles, const T* X,
                      int rows, T* out) {
  const int k = static_cast<int>(model.n_support.size());
  const int64_t n_sv = model.n_sv;
  std::vector<int64_t> start(static_cast<size_t>(k) + 1, 0);
  // Support vectors are grouped by class, and start[c] is the first of class c: counts 3, 2, 4
  // give starts 0, 3, 5 and the end 9.
  for (int c = 0; c < k; ++c) start[c + 1] = start[c] + model.n_support[c];
  // `pair` and `p` are allocated once and reused by every row, so the callback must run for one
  // row at a time. Each row overwrites all entries off the diagonal.
  std::vector<double> pair(static_cast<size_t>(k) * k, 0.0);
  std::vector<double> p(static_cast<size_t>(k), 0.0);
  const T* dual = model.dual_coef.data();
  const int64_t n_platt = static_cast<int64_t>(model.prob_a.size());
  for_each_kernel_row(
      kernel_params(model), support_vector_set(model, tiles), X, rows, [&](int64_t r, const T* K) {
        // Numbers the pairs in loop order, which the intercepts and the Platt parameters must
        // follow: for k = 3, (0,1) is 0, (0,2) is 1 and (1,2) is 2.
        int64_t pi = 0;
        for (int i = 0; i + 1 < k; ++i) {
          for (int j = i + 1; j < k; ++j, ++pi) {
            // dual_coef has k - 1 rows, because a class has no coefficients against itself.
            // Vectors of class i find opponent j > i in row j - 1, and vectors of class j find
            // opponent i in row i. For the pair (0,2), class 0 reads row 1 and class 2 reads row
            // 0.
            const T sum_i =
                dot_product(dual + (j - 1) * n_sv + start[i], K + start[i], model.n_support[i]);
            const T sum_j =
                dot_product(dual + i * n_sv + start[j], K + start[j], model.n_support[j]);
            const T dec = bias(model.intercept, pi) + sum_i + sum_j;
            double q;
            if (pi < n_platt) {
              q = platt_pair(dec, model.prob_a[static_cast<size_t>(pi)], bias(model.prob_b, pi));
            } else {
              // A pair without Platt parameters becomes a near-certain vote by the sign of the
              // decision value; 0 and NaN count for class j.
              q = dec > T(0) ? 0.9999999 : 1e-7;
            }
            pair[static_cast<size_t>(i) * k + j] = q;
            pair[static_cast<size_t>(j) * k + i] = 1.0 - q;
          }
        }
        multiclass_probability(k, pair.data(), p.data());
        for (int c = 0; c < k; ++c) out[r * k + c] = static_cast<T>(p[c]);
      });
}

}  // namespace

template <FloatOrDouble T>
KernelParams<T> kernel_params(const SVMModelT<T>& model) {
  KernelParams<T> params;
  params.type = model.kernel;
  params.gamma = static_cast<T>(model.gamma);
  params.coef0 = static_cast<T>(model.coef0);
  params.degree = static_cast<T>(model.degree);
  return params;
}

template <FloatOrDouble T>
SupportVectorTiles<T> tile_support_vectors(const SVMModelT<T>& model) {
  SupportVectorTiles<T> tiles;
  // Only kernel models get tails; for other kinds the tiles stay empty, and linear_path does not
  // take them.
  if (model.kind == SVMKind::KERNEL) {
    tiles.tails = tile_tails(model.support_vectors.data(), model.n_sv, model.n_features);
  }
  return tiles;
}

// K must already hold at least n_sv elements, since it is indexed and not resized. Works from the
// support vectors directly, one at a time, and needs no tiles.
template <FloatOrDouble T>
void compute_kernel_row(const SVMModelT<T>& model, const T* x, std::vector<T>& K) {
  const KernelParams<T> params = kernel_params(model);
  const int nf = model.n_features;
  const T* sv = model.support_vectors.data();
  for (int64_t s = 0; s < model.n_sv; ++s) K[s] = kernel_value(params, x, sv + s * nf, nf);
}

template <FloatOrDouble T>
void compute_kernel_rows(const SVMModelT<T>& model, const SupportVectorTiles<T>& tiles, const T* X,
                         int rows, T* K) {
  kernel_rows(kernel_params(model), support_vector_set(model, tiles), X, rows, K);
}

template <FloatOrDouble T>
void svm_compute(const SVMModelT<T>& model, const SupportVectorTiles<T>& tiles, const T* X,
                 int rows, T* out) {
  // Also covers a negative count, for which the fill below would get an end before its beginning.
  if (rows <= 0) return;
  const int cols = score_columns(model);
  std::fill(out, out + static_cast<int64_t>(rows) * cols, T(0));
  // Tested before the model kind, so it takes precedence over both other paths. The early return
  // skips the post transform, as the coupled values are already probabilities. Rows are written k
  // values apart there, so score_columns must equal the number of classes.
  if (uses_probability_path(model)) {
    probability_path(model, tiles, X, rows, out);
    return;
  }
  if (model.kind == SVMKind::LINEAR) {
    linear_path(model, X, rows, out, cols);
  } else {
    kernel_path(model, tiles, X, rows, out, cols);
  }
  apply_post_transform(out, rows, cols, model.post_transform);
}

template KernelParams<float> kernel_params<float>(const SVMModelT<float>&);
template KernelParams<double> kernel_params<double>(const SVMModelT<double>&);
template SupportVectorTiles<float> tile_support_vectors<float>(const SVMModelT<float>&);
template SupportVectorTiles<double> tile_support_vectors<double>(const SVMModelT<double>&);
template void compute_kernel_row<float>(const SVMModelT<float>&, const float*, std::vector<float>&);
template void compute_kernel_row<double>(const SVMModelT<double>&, const double*,
                                         std::vector<double>&);
template void compute_kernel_rows<float>(const SVMModelT<float>&, const SupportVectorTiles<float>&,
                                         const float*, int, float*);
template void compute_kernel_rows<double>(const SVMModelT<double>&,
                                          const SupportVectorTiles<double>&, const double*, int,
                                          double*);
template void svm_compute<float>(const SVMModelT<float>&, const SupportVectorTiles<float>&,
                                 const float*, int, float*);
template void svm_compute<double>(const SVMModelT<double>&, const SupportVectorTiles<double>&,
                                  const double*, int, double*);

}  // namespace zyvo::rt::impl
