// The graph node of a clustering model body and its float and double implementations: prototype
// clustering (distance to each center, nearest wins, scores are the distances) and Gaussian-mixture
// clustering (log-likelihood per component, most likely wins, scores are the posteriors). Built
// once by the clustering converter while a model loads and immutable afterwards; execute() keeps
// its working memory in per-thread scratch, so one node serves concurrent runs and parallel
// chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/core/cast_kernels.h"
#include "runtime/core/data_type.h"
#include "runtime/graph/graph_node.h"
#include "runtime/models/clustering/prototype_distances.h"

namespace zyvo::rt::impl {

enum class ClusterKind : uint8_t { PROTOTYPE = 0, GAUSSIAN_MIXTURE = 1 };
// ClusterDistance: runtime/models/clustering/prototype_distances.h.
enum class ClusterCovType : uint8_t { FULL = 0, DIAGONAL = 1, SPHERICAL = 2 };

class ClusteringNode : public GraphNode {
 public:
  // A finished clustering model in one precision.
  class Impl {
   public:
    virtual ~Impl() = default;
    // Columns each input row must have; 0 for a model without features, which reads no input.
    virtual int n_features() const = 0;
    // Clusters (prototype) or components (mixture): the score columns per row.
    virtual int n_clusters() const = 0;
    // FLOAT32 or FLOAT64: the element type of X in compute().
    virtual DataType dtype() const = 0;
    // X: rows x n_features row-major; labels: rows cluster indices as floats; scores:
    // rows x n_clusters (distances, or posteriors for a mixture).
    virtual void compute(const void* X, int rows, float* labels, float* scores) const = 0;
  };

  explicit ClusteringNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Gathers the inputs and stores the INT32 labels under the first output name and the scores
  // under the second. An input whose total width is not n_features (for a model with features)
  // fails with INVALID_ARGUMENT and stores nothing; a missing input throws.
  Status execute(ValueStore& store, int n) const override;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
  // The scores (one per cluster) where they are written; the distances of a double model are
  // computed in blocks of rows that the model bounds.
  uint64_t fixed_row_bytes(const ConstantMap&) const override {
    return outputs.size() >= 2 ? scored_row_bytes(impl_->n_clusters()) : 0;
  }

  // Reads its inputs once and scores each row against every cluster (an exponential a
  // component of a mixture).
  NodeWork run_work(const WorkReads& reads) const override {
    const int columns = impl_->n_clusters();
    return scored_rows(reads, outputs.size(), columns,
                       static_cast<uint64_t>(std::max(columns, 0)) * kExpSteps);
  }

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Invariants, checked by the converter before construction (K clusters, F features):
// prototype: centers holds at least K·F values; mixture: weights at least K, means at least K·F,
// covariances at least K·F² (FULL), K·F (DIAGONAL) or K (SPHERICAL) values.
template <FloatOrDouble T>
class ClusteringImplT final : public ClusteringNode::Impl {
 public:
  ClusteringImplT(ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type,
                  std::vector<T> centers, std::vector<T> weights, std::vector<T> means,
                  std::vector<T> covariances, int n_clusters, int n_features);

  int n_features() const override { return n_features_; }
  int n_clusters() const override { return n_clusters_; }
  DataType dtype() const override;
  void compute(const void* X, int rows, float* labels, float* scores) const override;

 private:
  void compute_prototype(const T* X, int rows, float* labels, float* scores) const;
  void compute_mixture(const T* X, int rows, float* labels, float* scores) const;
  // ln(1e-12 + w_k) - 0.5 · t_k of row x under component k.
  T log_likelihood(const T* x, int k, T* scratch) const;

  ClusterKind kind_;
  ClusterDistance distance_;
  ClusterCovType cov_type_;
  std::vector<T> centers_;
  std::vector<T> weights_;
  std::vector<T> means_;
  std::vector<T> covariances_;
  int n_clusters_;
  int n_features_;
  // Per-component ln(1e-12 + w_k) and the part of t_k that does not depend on the row.
  std::vector<T> log_weight_;
  std::vector<T> row_free_term_;
  // What the prototype distances derive from the centers.
  PrototypeDistances<T> distances_;
};

// Implementations and nodes over moved-in vectors (see ClusteringImplT for what must hold).
std::unique_ptr<ClusteringNode::Impl> make_clustering_impl(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type, std::vector<float> centers,
    std::vector<float> weights, std::vector<float> means, std::vector<float> covariances,
    int n_clusters, int n_features);
std::unique_ptr<ClusteringNode::Impl> make_clustering_impl_f64(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type,
    std::vector<double> centers, std::vector<double> weights, std::vector<double> means,
    std::vector<double> covariances, int n_clusters, int n_features);
std::unique_ptr<ClusteringNode> make_clustering_node(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type, std::vector<float> centers,
    std::vector<float> weights, std::vector<float> means, std::vector<float> covariances,
    int n_clusters, int n_features);
std::unique_ptr<ClusteringNode> make_clustering_node_f64(
    ClusterKind kind, ClusterDistance distance, ClusterCovType cov_type,
    std::vector<double> centers, std::vector<double> weights, std::vector<double> means,
    std::vector<double> covariances, int n_clusters, int n_features);

}  // namespace zyvo::rt::impl
