// The graph node of an SVM body and its float and double implementations. Built once by the SVM
// converter while a model loads and immutable afterwards; a run keeps its working memory in
// per-thread scratch, so one node serves concurrent runs on many threads.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/models/common/dense_scoring_node.h"
#include "runtime/models/svm/svm_decision.h"
#include "runtime/models/svm/svm_model.h"

namespace zyvo::rt::impl {

// A finished, immutable SVM model in one precision; compute() writes n_outputs() score columns
// per row (the decision values after the post-transform, or the class probabilities).
class SVMScorer : public DenseScorer {
 public:
  // Whether prob_a holds at least one value.
  virtual bool has_platt() const = 0;
  // Element i of prob_a / prob_b widened to double; 0.0 beyond the list.
  virtual double platt_a(int i) const = 0;
  virtual double platt_b(int i) const = 0;
};

class SVMNode : public DenseScoringNode<SVMScorer> {
 public:
  using Impl = SVMScorer;
  using DenseScoringNode::DenseScoringNode;

  // Gathers the inputs and scores every row. Exactly two output names: INT64 labels under the
  // first, and under the second the scores (one score: a copy of it, or with Platt data the pair
  // [p, 1 - p]; several: the score matrix, labelled by its first maximum). Any other name count:
  // the scores through scatter_outputs. A gathered width other than n_features fails with
  // INVALID_ARGUMENT (a model without features takes any width); a missing input throws.
  Status execute(ValueStore& store, int n) const override;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
};

template <FloatOrDouble T>
class SVMImplT final : public SVMNode::Impl {
 public:
  // Takes the record as given; throws std::runtime_error when check_svm_model refuses it.
  explicit SVMImplT(SVMModelT<T> model);

  int n_features() const override { return model_.n_features; }
  int n_outputs() const override { return score_columns(model_); }
  DataType dtype() const override;
  bool has_platt() const override { return !model_.prob_a.empty(); }
  double platt_a(int i) const override;
  double platt_b(int i) const override;
  void compute(const void* X, int rows, void* out) const override;
  // Each support vector's kernel function; on the probability path every class pair's Platt
  // scaling and the coupling's iterations at the most they take, else the post-transform.
  uint64_t row_steps() const override;

  const SVMModelT<T>& model() const { return model_; }

 private:
  SVMModelT<T> model_;
  SupportVectorTiles<T> tiles_;  // derived from model_ once
};

// The implementations the converter builds. When n_support has more than two entries and prob_a
// is not empty, n_outputs becomes the number of n_support entries whatever was passed. Every
// list is moved in. Throws std::runtime_error for lists too short for the counts.
std::unique_ptr<SVMNode::Impl> make_svm_impl(
    SVMKind kind, KernelType kernel, std::vector<float> coefficients, std::vector<float> intercept,
    std::vector<float> support_vectors, std::vector<float> dual_coef, double gamma, int degree,
    double coef0, int n_sv, int n_features, int n_outputs, PostTransform post_transform,
    std::vector<float> prob_a, std::vector<float> prob_b, std::vector<int> n_support);
std::unique_ptr<SVMNode::Impl> make_svm_impl_f64(
    SVMKind kind, KernelType kernel, std::vector<double> coefficients,
    std::vector<double> intercept, std::vector<double> support_vectors,
    std::vector<double> dual_coef, double gamma, int degree, double coef0, int n_sv, int n_features,
    int n_outputs, PostTransform post_transform, std::vector<double> prob_a,
    std::vector<double> prob_b, std::vector<int> n_support);

// A node around make_svm_impl / make_svm_impl_f64, with empty names.
std::unique_ptr<SVMNode> make_svm_node(
    SVMKind kind, KernelType kernel, std::vector<float> coefficients, std::vector<float> intercept,
    std::vector<float> support_vectors, std::vector<float> dual_coef, double gamma, int degree,
    double coef0, int n_sv, int n_features, int n_outputs, PostTransform post_transform,
    std::vector<float> prob_a, std::vector<float> prob_b, std::vector<int> n_support);
std::unique_ptr<SVMNode> make_svm_node_f64(SVMKind kind, KernelType kernel,
                                           std::vector<double> coefficients,
                                           std::vector<double> intercept,
                                           std::vector<double> support_vectors,
                                           std::vector<double> dual_coef, double gamma, int degree,
                                           double coef0, int n_sv, int n_features, int n_outputs,
                                           PostTransform post_transform, std::vector<double> prob_a,
                                           std::vector<double> prob_b, std::vector<int> n_support);

}  // namespace zyvo::rt::impl
