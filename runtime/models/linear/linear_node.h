// The graph node of a linear model body and its float and double implementations: one score per
// output (intercept plus a dot product), the score post-transform, and the label-and-probability
// rule. Built once by the linear converter while a model loads and immutable afterwards; execute()
// keeps its working memory in per-thread scratch, so one node serves concurrent runs and parallel
// chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/models/common/dense_scoring_node.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/linear/dot_kernels.h"

namespace zyvo::rt::impl {

// A finished linear model in one precision; compute() writes the transformed scores.
class LinearScorer : public DenseScorer {
 public:
  virtual PostTransform post_transform() const = 0;
  // compute() of n_rows rows of ones and zeros given by the columns of their ones: row r's at
  // columns[starts[r]] .. columns[starts[r + 1] - 1], ascending and below n_features(). Reads no
  // zero; the same bits as compute() of those rows where exact_for_ones() holds.
  virtual void compute_ones(const int32_t* columns, const int32_t* starts, int n_rows,
                            void* out) const = 0;
  // Whether compute_ones() gives compute()'s bits: every coefficient is finite (a zero times an
  // infinity or a NaN is NaN in compute()).
  virtual bool exact_for_ones() const = 0;
};

class LinearNode : public DenseScoringNode<LinearScorer> {
 public:
  using Impl = LinearScorer;
  using DenseScoringNode::DenseScoringNode;

  // Gathers the inputs and stores the outputs: with two output names the INT64 labels and the
  // probabilities; with one name and a single SIGMOID output the pair [1 - p, p]; otherwise the
  // scores through scatter_outputs. An input whose total width is not n_features (for a model
  // with features) fails with INVALID_ARGUMENT; a missing input throws.
  Status execute(ValueStore& store, int n) const override;
  // What execute() stores for n rows of ones and zeros, given as LinearScorer::compute_ones takes
  // them.
  void execute_ones(ValueStore& store, const int32_t* columns, const int32_t* starts, int n) const;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
};

// Invariants, checked by the converter before construction:
// 1. coefficients_ holds at least coefficient_rows_ x n_features_ values (row k at k·n_features);
// 2. intercept_ is empty (every intercept 0) or holds at least coefficient_rows_ values;
// 3. with SIGMOID_BINARY, coefficient_rows_ is at most 2; one row scores into column 0 of a
//    two-column buffer, which the transform turns into [1 - σ, σ].
template <FloatOrDouble T>
class LinearImplT final : public LinearNode::Impl {
 public:
  // n_outputs: the number of coefficient rows.
  LinearImplT(std::vector<T> coefficients, std::vector<T> intercept, PostTransform post_transform,
              int n_features, int n_outputs);

  int n_features() const override { return n_features_; }
  int n_outputs() const override { return score_columns_; }
  DataType dtype() const override;
  PostTransform post_transform() const override { return post_transform_; }
  // Its post-transform over a row's scores.
  uint64_t row_steps() const override {
    return post_transform_row_steps(post_transform_, score_columns_);
  }
  void compute(const void* X, int n_rows, void* out) const override;
  void compute_ones(const int32_t* columns, const int32_t* starts, int n_rows,
                    void* out) const override;
  bool exact_for_ones() const override;

 private:
  // Raw scores of coefficient row k into out[r·score_columns_ + k] for every row.
  void score_output(const T* X, int n_rows, int k, T* out) const;

  std::vector<T> coefficients_;
  std::vector<T> intercept_;
  PostTransform post_transform_;
  int n_features_;
  int coefficient_rows_;
  int score_columns_;
};

// Implementations and nodes over moved-in vectors (see LinearImplT for what must hold).
std::unique_ptr<LinearNode::Impl> make_linear_impl(std::vector<float> coefficients,
                                                   std::vector<float> intercept,
                                                   PostTransform post_transform, int n_features,
                                                   int n_outputs);
std::unique_ptr<LinearNode::Impl> make_linear_impl_f64(std::vector<double> coefficients,
                                                       std::vector<double> intercept,
                                                       PostTransform post_transform, int n_features,
                                                       int n_outputs);
std::unique_ptr<LinearNode> make_linear_node(std::vector<float> coefficients,
                                             std::vector<float> intercept,
                                             PostTransform post_transform, int n_features,
                                             int n_outputs);
std::unique_ptr<LinearNode> make_linear_node_f64(std::vector<double> coefficients,
                                                 std::vector<double> intercept,
                                                 PostTransform post_transform, int n_features,
                                                 int n_outputs);

}  // namespace zyvo::rt::impl
