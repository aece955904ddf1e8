// The graph node of a naive Bayes body and its float and double implementations (Gaussian,
// multinomial, Bernoulli and categorical likelihoods). Built once by the naive Bayes converter
// while a model loads; execute() is const and keeps its working memory in per-thread scratch, so
// one node serves concurrent runs on many threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/core/cast_kernels.h"
#include "runtime/core/data_type.h"
#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

enum class NaiveBayesVariant : uint8_t {
  GAUSSIAN = 0,
  MULTINOMIAL = 1,
  BERNOULLI = 2,
  CATEGORICAL = 3
};

class NaiveBayesNode : public GraphNode {
 public:
  // A finished, immutable naive Bayes model in one precision.
  class Impl {
   public:
    virtual int n_features() const = 0;
    virtual int n_classes() const = 0;
    // FLOAT32 or FLOAT64: the element type of X in compute().
    virtual DataType dtype() const = 0;
    // X: rows x n_features() row-major; labels: rows floats (the class index); probs: rows x
    // n_classes() floats (the softmax of the joint log-likelihoods). Overwrites both.
    virtual void compute(const void* X, int rows, float* labels, float* probs) const = 0;
    virtual ~Impl() = default;
  };

  explicit NaiveBayesNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Gathers the inputs and classifies every row: FLOAT32 class indices (rows x 1) under the
  // first output name, FLOAT32 probabilities (rows x C) under the second; further names get
  // nothing. A gathered width other than n_features fails with INVALID_ARGUMENT (a model without
  // features takes any width); a missing input throws.
  Status execute(ValueStore& store, int n) const override;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
  // The probabilities where they are written.
  uint64_t fixed_row_bytes(const ConstantMap&) const override {
    return outputs.size() >= 2 ? scored_row_bytes(impl_->n_classes()) : 0;
  }

  // Reads its inputs once and normalises each row over its classes (an exponential a class).
  NodeWork run_work(const WorkReads& reads) const override {
    const int columns = impl_->n_classes();
    return scored_rows(reads, outputs.size(), columns,
                       static_cast<uint64_t>(std::max(columns, 0)) * kExpSteps);
  }

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Invariants (checked by the constructor, which throws std::runtime_error "zyvo: naive Bayes
// ..." otherwise): C, F >= 0; class_log_priors hold C values; GAUSSIAN means and variances hold
// at least C x F values; MULTINOMIAL and BERNOULLI feature_log_prob at least C x F; CATEGORICAL
// offsets and counts hold F entries each, counts and offsets are not negative, offset + count
// never exceeds N = the sum of the counts, and category_log_prob holds at least C x N values.
template <FloatOrDouble T>
class NaiveBayesImplT final : public NaiveBayesNode::Impl {
 public:
  NaiveBayesImplT(NaiveBayesVariant variant, std::vector<T> class_log_priors, std::vector<T> means,
                  std::vector<T> variances, std::optional<double> variance_epsilon,
                  std::vector<T> feature_log_prob, std::optional<double> binarize_threshold,
                  std::vector<float> category_log_prob, std::vector<int> category_offset,
                  std::vector<int> category_count, int n_classes, int n_features);

  int n_features() const override { return n_features_; }
  int n_classes() const override { return n_classes_; }
  DataType dtype() const override;
  void compute(const void* X, int rows, float* labels, float* probs) const override;

 private:
  // jll[r * C + c] for r < rows; `columns` is the Gaussian kernel's scratch.
  void joint_log_likelihoods(const T* X, int rows, T* jll, T* columns) const;

  NaiveBayesVariant variant_;
  std::vector<T> class_log_priors_;
  std::vector<T> means_;
  std::vector<T> variances_;
  std::optional<double> variance_epsilon_;
  std::vector<T> feature_log_prob_;
  std::optional<double> binarize_threshold_;
  std::vector<float> category_log_prob_;
  std::vector<int> category_offset_;
  std::vector<int> category_count_;
  int n_classes_;
  int n_features_;
  // Made once at load from the tables above.
  std::vector<T> smoothed_variances_;  // GAUSSIAN: variance + epsilon
  std::vector<T> log_terms_;           // GAUSSIAN: ln(2 pi (variance + epsilon))
  std::vector<T> class_lanes_;         // GAUSSIAN: gaussian_class_lanes of the two above
  std::vector<T> feature_tails_;       // MULTINOMIAL: tile_tails of feature_log_prob
  std::vector<T> absent_log_prob_;     // BERNOULLI: ln(K - exp(feature_log_prob))
  T threshold_ = T(0);                 // BERNOULLI
  int64_t n_categories_ = 0;           // CATEGORICAL: N
};

// The implementations the converter builds; every list is moved in. The double factory narrows
// category_log_prob to float. Throw std::runtime_error for tables that break the invariants.
std::unique_ptr<NaiveBayesNode::Impl> make_naive_bayes_impl(
    NaiveBayesVariant variant, std::vector<float> class_log_priors, std::vector<float> means,
    std::vector<float> variances, std::optional<double> variance_epsilon,
    std::vector<float> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<float> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features);
std::unique_ptr<NaiveBayesNode::Impl> make_naive_bayes_impl_f64(
    NaiveBayesVariant variant, std::vector<double> class_log_priors, std::vector<double> means,
    std::vector<double> variances, std::optional<double> variance_epsilon,
    std::vector<double> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<double> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features);

// A node around make_naive_bayes_impl / make_naive_bayes_impl_f64, with empty names.
std::unique_ptr<NaiveBayesNode> make_naive_bayes_node(
    NaiveBayesVariant variant, std::vector<float> class_log_priors, std::vector<float> means,
    std::vector<float> variances, std::optional<double> variance_epsilon,
    std::vector<float> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<float> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features);
std::unique_ptr<NaiveBayesNode> make_naive_bayes_node_f64(
    NaiveBayesVariant variant, std::vector<double> class_log_priors, std::vector<double> means,
    std::vector<double> variances, std::optional<double> variance_epsilon,
    std::vector<double> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<double> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features);

}  // namespace zyvo::rt::impl
