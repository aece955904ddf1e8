// The graph node of a tree or tree-ensemble body, and its float and double engines. Built once by
// the tree converters while a model loads; execute() is const and keeps per-call data local, so
// one node serves every run of its model on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/core/data_type.h"
#include "runtime/graph/graph_node.h"
#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

class TreeEnsembleNode : public GraphNode {
 public:
  // A finished, immutable tree model in one precision.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual int n_features() const = 0;
    // One above the largest feature a branch node reads: the narrowest row compute() accepts.
    virtual int64_t required_width() const = 0;
    // Score columns per row.
    virtual int n_outputs() const = 0;
    // FLOAT32 or FLOAT64: the element type of X and out in compute().
    virtual DataType dtype() const = 0;
    // Predicts `rows` rows of X (feature f of row r at X[r * stride + f]) into out (rows x
    // n_outputs values, row-major). store: the graph run's values, for complex predicates.
    // Throws std::runtime_error when a row is narrower than the trees' split features need.
    virtual void compute(const void* X, int stride, int rows, void* out,
                         const ValueStore* store) const = 0;
    // The pool the engine may use for its one-row tree-parallel sum; not owned.
    virtual void set_pool(ThreadPool* pool) = 0;
    // The rows of the blocked walks' blocks (ensemble_block_rows over rows of n_features).
    virtual int walk_block_rows() const = 0;
    // Passes the columns of every complex predicate through `rename` (load time only).
    virtual void rewrite_predicate_columns(
        const std::function<std::string(const std::string&)>& rename) = 0;
  };

  explicit TreeEnsembleNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Gathers the inputs, predicts every row and stores the scores: with exactly two output names
  // the classifier pair (INT64 labels under the first, probabilities under the second), else
  // the scores through scatter_outputs. Rows narrower than the trees read fail with
  // INVALID_ARGUMENT; other errors are exceptions.
  Status execute(ValueStore& store, int n) const override;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
  uint64_t fixed_row_bytes(const ConstantMap&) const override {
    return scored_row_bytes(impl_->n_outputs());
  }
  // The blocked walks' own blocks, where they hold more rows than the executor's: a forest whose
  // compact records pass the caches spreads their fetch over that many rows.
  int wanted_block_rows() const override;
  void set_thread_pool(ThreadPool* pool) override { impl_->set_pool(pool); }
  // The columns of the trees' complex predicates.
  void rewrite_attribute_columns(
      const std::function<std::string(const std::string&)>& rename) override {
    impl_->rewrite_predicate_columns(rename);
  }

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The engine over a finished model. Invariants: the model is valid and prepared (its aos copies,
// depths and forest are built) and never changes; required_width_ is one above the largest split
// feature of any branch node.
template <FloatOrDouble T>
class TreeEnsembleImplT final : public TreeEnsembleNode::Impl {
 public:
  // Takes a copy of `model`; prepares the copy for the fast walks.
  explicit TreeEnsembleImplT(const TreeEnsembleModel<T>& model);

  int n_features() const override { return model_.n_features; }
  int n_outputs() const override { return model_.n_outputs; }
  DataType dtype() const override;
  void compute(const void* X, int stride, int rows, void* out,
               const ValueStore* store) const override;
  void set_pool(ThreadPool* pool) override { pool_ = pool; }
  int walk_block_rows() const override;
  void rewrite_predicate_columns(
      const std::function<std::string(const std::string&)>& rename) override;

  const TreeEnsembleModel<T>& model() const { return model_; }
  int64_t required_width() const override { return required_width_; }

 private:
  TreeEnsembleModel<T> model_;
  ThreadPool* pool_ = nullptr;
  int64_t required_width_ = 0;
};

// Engines for the converters: float models (narrowed with narrow_tree_ensemble_model) and double
// models. The argument is copied; it is not changed.
std::unique_ptr<TreeEnsembleNode::Impl> make_tree_ensemble_impl(
    const TreeEnsembleModel<float>& model);
std::unique_ptr<TreeEnsembleNode::Impl> make_tree_ensemble_impl_f64(
    const TreeEnsembleModel<double>& model);

}  // namespace zyvo::rt::impl
