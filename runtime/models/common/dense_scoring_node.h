// The skeleton of a model node that scores dense rows (linear, neural network): the float-or-double
// scorer interface, the node that owns one, and its run step (gather the inputs, check their
// width, score, publish). Nodes are built once while a model loads and immutable afterwards; a run
// keeps its working memory in per-thread scratch, so one node serves concurrent runs and parallel
// chunks.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "runtime/core/data_type.h"
#include "runtime/core/float_or_double.h"
#include "runtime/core/status.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/graph/graph_node.h"
#include "runtime/models/common/slot_matrix.h"

namespace zyvo::rt::impl {

// A finished model in one precision that turns rows of features into rows of scores.
class DenseScorer {
 public:
  virtual ~DenseScorer() = default;
  // Columns each input row must have; 0 for a model without features, which reads no input.
  virtual int n_features() const = 0;
  // Score columns per row.
  virtual int n_outputs() const = 0;
  // FLOAT32 or FLOAT64: the element type of X and out in compute().
  virtual DataType dtype() const = 0;
  // What scoring one row costs beyond reading each parameter once, in load-work steps
  // (runtime/graph/run_work.h): the kernel functions of support vectors, a network's
  // activations. The base version: nothing more.
  virtual uint64_t row_steps() const { return 0; }
  // X: n_rows x n_features row-major; out: n_rows x n_outputs row-major, the final scores. Every
  // score is written (out is scratch, not zeroed), and each row's scores depend on that row alone:
  // the node may score a batch in several calls of consecutive rows.
  virtual void compute(const void* X, int n_rows, void* out) const = 0;
};

// A graph node over one Scorer (a DenseScorer). The family's node derives from it and implements
// execute() with score_rows and its own publish step.
template <class Scorer>
class DenseScoringNode : public GraphNode {
 public:
  explicit DenseScoringNode(std::unique_ptr<Scorer> impl) : impl_(std::move(impl)) {}

  const Scorer& impl() const { return *impl_; }

  // Reads its inputs once and scores each row (DenseScorer::row_steps); every output is a row of
  // its scores.
  NodeWork run_work(const WorkReads& reads) const override {
    return scored_rows(reads, outputs.size(), impl_->n_outputs(), impl_->row_steps());
  }
  // Its scores per row (the class count, the outputs).
  uint64_t fixed_row_bytes(const ConstantMap&) const override {
    return scored_row_bytes(impl_->n_outputs());
  }

 protected:
  // Gathers the inputs as one n x W matrix in the scorer's precision, scores it and calls
  // publish(scores, n, n_outputs) with scores a const float* or const double* as dtype() says.
  // When the model has features and W is not their count, returns INVALID_ARGUMENT
  // "zyvo: <model> input has <W> features, model expects <n_features>" and publishes nothing. A
  // missing input throws (SlotMatrix).
  template <class Publish>
  Status score_rows(ValueStore& store, int n, const char* model, Publish&& publish) const {
    const SlotMatrix X(store, inputs, n, impl_->dtype());
    if (Status width = check_input_width(X, impl_->n_features(), model); !width.ok()) {
      return width;
    }
    if (X.dtype() == DataType::FLOAT64) {
      score<double>(X, n, publish);
    } else {
      score<float>(X, n, publish);
    }
    return Status();
  }

 private:
  struct ScoreScratch;

  // Scores the rows block by block (one block when the input is read in place) into per-thread
  // scratch, then publishes them all at once.
  template <FloatOrDouble T, class Publish>
  void score(const SlotMatrix& X, int n, Publish& publish) const {
    const int cols = impl_->n_outputs();
    const size_t width = static_cast<size_t>(cols > 0 ? cols : 0);
    ScratchBuffer<T> scores =
        thread_scratch<T, ScoreScratch>(static_cast<size_t>(n > 0 ? n : 0) * width);
    for_each_row_block<T>(X, [&](const T* rows, int first, int count) {
      impl_->compute(rows, count, scores.data() + static_cast<size_t>(first) * width);
    });
    publish(static_cast<const T*>(scores.data()), n, cols);
  }

  std::unique_ptr<Scorer> impl_;
};

}  // namespace zyvo::rt::impl
