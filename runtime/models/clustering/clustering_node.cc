/*
 * Assigns each input row a cluster and K scores, either by distance to stored centers or by
 * likelihood under a Gaussian mixture. The constructor works out the terms that do not depend on a
 * row, so compute() only reads the model and writes to per-thread scratch and the caller's
 * buffers. ClusteringNode::execute() checks the input width, feeds blocks of rows to compute(),
 * and then stores the results. Labels travel as floats until execute() turns them into INT32. The
 * factories at the end build the float and double variants.
 */
#include "runtime/models/clustering/clustering_node.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/core/tensor.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/clustering/nearest_center.h"
#include "runtime/models/clustering/triangular_kernels.h"
#include "runtime/models/common/classifier_outputs.h"
#include "runtime/models/common/slot_matrix.h"
#include "runtime/models/common/softmax.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {
namespace {

// ln 2π to ten decimals, and the guards against ln 0 and a zero variance.
constexpr double kLogTwoPi = 1.8378770664;
constexpr double kLogGuard = 1e-12;
constexpr double kVarianceFloor = 1e-9;

// Rows whose distances to all K centers are computed together, and what bounds them: about
// 256 KiB of distances per chunk.
constexpr int kRowChunk = 64;
constexpr size_t kChunkBytes = size_t{256} << 10;

// K must be at least 1, since it divides; compute_prototype returns earlier for less. For float
// and K = 100 the budget fits 655 rows, cut to 64; for double and K = 1000 it fits 32; for double
// and K = 10000 it fits 3, raised to 8, so a very large K goes over the budget.
template <FloatOrDouble T>
int prototype_chunk_rows(int K) {
  const size_t fit = kChunkBytes / sizeof(T) / static_cast<size_t>(K);
  return static_cast<int>(std::clamp<size_t>(fit, 8, kRowChunk));
}

}  // namespace

template <FloatOrDouble T>
ClusteringImplT<T>::ClusteringImplT(ClusterKind kind, ClusterDistance distance,
                                    ClusterCovType cov_type, std::vector<T> centers,
                                    std::vector<T> weights, std::vector<T> means,
                                    std::vector<T> covariances, int n_clusters, int n_features)
    : kind_(kind),
      distance_(distance),
      cov_type_(cov_type),
      centers_(std::move(centers)),
      weights_(std::move(weights)),
      means_(std::move(means)),
      covariances_(std::move(covariances)),
      n_clusters_(n_clusters),
      n_features_(n_features) {
  if (kind_ == ClusterKind::PROTOTYPE) {
    // Reads the member, not the parameter: the centers parameter has already been moved from.
    distances_ = PrototypeDistances<T>(distance_, centers_.data(), n_clusters_, n_features_);
  }
  // Other kinds and an empty mixture leave the two per-component tables empty. log_likelihood
  // reads them, and compute_mixture calls it only when there is at least one component.
  if (kind_ != ClusterKind::GAUSSIAN_MIXTURE || n_clusters_ < 1) return;
  const int F = n_features_;
  const size_t K = static_cast<size_t>(n_clusters_);
  log_weight_.resize(K);
  row_free_term_.assign(K, T(0));
  const T c0 = T(kLogTwoPi) * T(F);
  for (size_t k = 0; k < K; ++k) {
    // The guard is added before the logarithm, so a weight of 0 gives about -27.6 instead of
    // -infinity. The component stays very unlikely, but its score is finite.
    log_weight_[k] = std::log(T(kLogGuard) + weights_[k]);
    if (F == 0) continue;
    T term = c0;
    switch (cov_type_) {
      case ClusterCovType::FULL: {
        const T* U = covariances_.data() + k * F * static_cast<size_t>(F);
        T log_diag = T(0);
        for (int i = 0; i < F; ++i) {
          log_diag += std::log(T(kLogGuard) + U[static_cast<size_t>(i) * F + i]);
        }
        // The matrix U multiplies the centered row in log_likelihood, so it is a triangular factor
        // of the inverse covariance. The log determinant of the covariance is therefore minus
        // twice the sum of the logs of U's diagonal. With F = 2 and both diagonal entries 2, the
        // term is 3.6758 - 2.7726 = 0.9032.
        term += T(-2) * log_diag;
        break;
      }
      case ClusterCovType::DIAGONAL: {
        const T* v = covariances_.data() + k * F;
        // The determinant of a diagonal covariance is the product of its variances, hence a sum of
        // logs. The floor must match the one log_likelihood divides by, or the two halves of the
        // density would describe different variances.
        for (int j = 0; j < F; ++j) term += std::log(v[j] + T(kVarianceFloor));
        break;
      }
      case ClusterCovType::SPHERICAL:
        // One variance serves all F features, so its log counts F times: for F = 3 and variance 4
        // this adds about 4.159.
        term += T(F) * std::log(covariances_[k] + T(kVarianceFloor));
        break;
    }
    row_free_term_[k] = term;
  }
}

template <FloatOrDouble T>
DataType ClusteringImplT<T>::dtype() const {
  return sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
}

template <FloatOrDouble T>
void ClusteringImplT<T>::compute(const void* X_in, int rows, float* labels, float* scores) const {
  if (rows < 1) return;
  // The cast is unchecked: X must hold elements of the type dtype() reports, which is why
  // execute() builds its SlotMatrix with that type.
  const T* X = static_cast<const T*>(X_in);
  if (kind_ == ClusterKind::GAUSSIAN_MIXTURE) {
    compute_mixture(X, rows, labels, scores);
  } else {
    compute_prototype(X, rows, labels, scores);
  }
}

template <FloatOrDouble T>
void ClusteringImplT<T>::compute_prototype(const T* X, int rows, float* labels,
                                           float* scores) const {
  const int F = n_features_;
  const int K = n_clusters_;
  // Without clusters there are no score columns to write, so the labels alone are set.
  if (K < 1) {
    for (int r = 0; r < rows; ++r) labels[r] = 0.0f;
    return;
  }
  const int chunk = prototype_chunk_rows<T>(K);
  // Float distances are the scores themselves; double ones are computed in scratch and rounded.
  ScratchBuffer<T> scratch = thread_scratch<T, struct PrototypeDistanceScratch>(
      std::is_same_v<T, float> ? 0 : static_cast<size_t>(chunk) * K);
  for (int start = 0; start < rows; start += chunk) {
    const int n = std::min(chunk, rows - start);
    float* out = scores + static_cast<size_t>(start) * K;
    T* distances;
    if constexpr (std::is_same_v<T, float>) {
      distances = out;
    } else {
      distances = scratch.data();
    }
    // The centers must be the ones distances_ was built from, since its derived tables describe
    // those values.
    distances_.compute(centers_.data(), X + static_cast<size_t>(start) * F, n, distances);
    // Labels are chosen from the distances in T, before any rounding to float. Two double
    // distances such as 1 and 1 + 1e-12 become the same float score, yet the smaller one still
    // wins.
    for (int r = 0; r < n; ++r) {
      labels[start + r] =
          static_cast<float>(nearest_center(distances + static_cast<size_t>(r) * K, K));
    }
    if constexpr (!std::is_same_v<T, float>) {
      downcast_f64_to_f32(distances, out, static_cast<int>(static_cast<size_t>(n) * K));
    }
  }
}

// Adds the row's squared, variance-scaled distance from the mean to the stored row-free term. With
// weight 0.5, one feature, variance 1 and x - mu = 2, the result is -0.6931 - 0.5 * (4 + 1.8379),
// about -3.612. scratch must hold 2F values.
template <FloatOrDouble T>
T ClusteringImplT<T>::log_likelihood(const T* x, int k, T* scratch) const {
  const int F = n_features_;
  const size_t kk = static_cast<size_t>(k);
  if (F == 0) return log_weight_[kk];
  const T* mu = means_.data() + kk * F;
  T* d = scratch;
  for (int j = 0; j < F; ++j) d[j] = x[j] - mu[j];
  T row_term = T(0);
  switch (cov_type_) {
    case ClusterCovType::FULL: {
      // The first F scratch values hold the centered row and the next F the product, so input and
      // output do not overlap.
      T* y = scratch + F;
      upper_triangular_product(d, covariances_.data() + kk * F * static_cast<size_t>(F), F, y);
      row_term = dot_product(y, y, F);
      break;
    }
    case ClusterCovType::DIAGONAL: {
      const T* v = covariances_.data() + kk * F;
      for (int j = 0; j < F; ++j) row_term += d[j] * d[j] / (v[j] + T(kVarianceFloor));
      break;
    }
    case ClusterCovType::SPHERICAL:
      row_term = dot_product(d, d, F) / (covariances_[kk] + T(kVarianceFloor));
      break;
  }
  return log_weight_[kk] - T(0.5) * (row_term + row_free_term_[kk]);
}

template <FloatOrDouble T>
void ClusteringImplT<T>::compute_mixture(const T* X, int rows, float* labels, float* scores) const {
  const int F = n_features_;
  const int K = n_clusters_;
  if (K < 1) {
    for (int r = 0; r < rows; ++r) labels[r] = 0.0f;
    return;
  }
  // Allocated once for the block and reused for each row and component, because log_likelihood
  // overwrites what it reads there.
  ScratchBuffer<T> scratch =
      thread_scratch<T, struct MixtureRowScratch>(2 * static_cast<size_t>(F));
  for (int r = 0; r < rows; ++r) {
    const T* x = X + static_cast<size_t>(r) * F;
    float* out = scores + static_cast<size_t>(r) * K;
    // If no component exceeds -infinity, the label stays 0.
    T best = -std::numeric_limits<T>::infinity();
    int label = 0;
    for (int k = 0; k < K; ++k) {
      const T ll = log_likelihood(x, k, scratch.data());
      // Strictly greater: ties keep the first component and NaN is never chosen.
      if (ll > best) {
        best = ll;
        label = k;
      }
      out[k] = static_cast<float>(ll);
    }
    labels[r] = static_cast<float>(label);
  }
  // Until here scores holds log-likelihoods; this turns each row into posteriors in place. Values
  // -1 and -2 become about 0.731 and 0.269. It runs after the labels are picked, so they rest on
  // the unrounded T values.
  softmax_rows(scores, rows, K);
}

Status ClusteringNode::execute(ValueStore& store, int n) const {
  const SlotMatrix X(store, inputs, n, impl_->dtype());
  // Checked before anything is scored or stored, since compute() steps through X by the model's
  // own feature count.
  if (Status width = check_input_width(X, impl_->n_features(), "clustering"); !width.ok()) {
    return width;
  }
  // compute() writes every label and score of its rows.
  const size_t rows = static_cast<size_t>(X.rows());
  const size_t K = static_cast<size_t>(impl_->n_clusters());
  ScratchBuffer<float> labels = thread_scratch<float, struct ClusterLabelScratch>(rows);
  Tensor scores = Tensor::uninitialized(DataType::FLOAT32, n, static_cast<int>(K));
  auto* score = static_cast<float*>(scores.mutable_data());
  for_each_row_block(X, [&](const auto* block, int first, int count) {
    impl_->compute(block, count, labels.data() + first, score + static_cast<size_t>(first) * K);
  });
  // With no output names the rows have been scored but nothing is stored.
  if (outputs.empty()) return Status();
  Tensor label_tensor = Tensor::uninitialized(DataType::INT32, n, 1);
  auto* out = static_cast<int32_t*>(label_tensor.mutable_data());
  for (size_t r = 0; r < rows; ++r) out[r] = static_cast<int32_t>(labels[r]);
  store.values[outputs[0]] = std::move(label_tensor);
  // The scores are computed in either case, because compute() writes them along with the labels; a
  // node with one output simply drops them.
  if (outputs.size() >= 2) store.values[outputs[1]] = std::move(scores);
  return Status();
}

// The vectors are taken by value and moved on, so a caller that moves them in pays for no copy.
// Their sizes are not checked here.
std::unique_ptr<ClusteringNode::Impl> make_clustering_impl(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type, std::vector<float> centers,
    std::vector<float> weights, std::vector<float> means, std::vector<float> covariances,
    int n_clusters, int n_features) {
  return std::make_unique<ClusteringImplT<float>>(kind, distance, cov_type, std::move(centers),
                                                  std::move(weights), std::move(means),
                                                  std::move(covariances), n_clusters, n_features);
}

std::unique_ptr<ClusteringNode::Impl> make_clustering_impl_f64(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type,
    std::vector<double> centers, std::vector<double> weights, std::vector<double> means,
    std::vector<double> covariances, int n_clusters, int n_features) {
  return std::make_unique<ClusteringImplT<double>>(kind, distance, cov_type, std::move(centers),
                                                   std::move(weights), std::move(means),
                                                   std::move(covariances), n_clusters, n_features);
}

std::unique_ptr<ClusteringNode> make_clustering_node(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type, std::vector<float> centers,
    std::vector<float> weights, std::vector<float> means, std::vector<float> covariances,
    int n_clusters, int n_features) {
  return std::make_unique<ClusteringNode>(
      make_clustering_impl(kind, distance, cov_type, std::move(centers), std::move(weights),
                           std::move(means), std::move(covariances), n_clusters, n_features));
}

std::unique_ptr<ClusteringNode> make_clustering_node_f64(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type,
    std::vector<double> centers, std::vector<double> weights, std::vector<double> means,
    std::vector<double> covariances, int n_clusters, int n_features) {
  return std::make_unique<ClusteringNode>(
      make_clustering_impl_f64(kind, distance, cov_type, std::move(centers), std::move(weights),
                               std::move(means), std::move(covariances), n_clusters, n_features));
}

// The member templates are defined in this file, so both precisions are instantiated here for
// other files to link against.
template class ClusteringImplT<float>;
template class ClusteringImplT<double>;

// Output 0 holds the labels and output 1 the n_clusters scores; no run writes any other.
std::optional<RowLaw> ClusteringNode::output_law(size_t k, const NodeReads& reads) const {
  return labels_and_scores_law(reads, k, impl().n_clusters());
}

}  // namespace zyvo::rt::impl
