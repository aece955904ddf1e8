// The skeleton of a model node that scores dense rows (linear, neural network): the float-or-double
// scorer interface, the node that owns one, and its run step (gather the inputs, check their
// width, score, publish). Nodes are built once while a model loads and immutable afterwards; a run
// keeps all scratch data per call, so one node serves concurrent runs and parallel chunks.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "runtime/core/data_type.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/graph/graph_node.h"
#include "runtime/models/common/node_io.h"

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
  // X: n_rows x n_features row-major; out: n_rows x n_outputs row-major, the final scores.
  virtual void compute(const void* X, int n_rows, void* out) const = 0;
};

// A graph node over one Scorer (a DenseScorer). The family's node derives from it and implements
// execute() with score_rows and its own publish step.
template <class Scorer>
class DenseScoringNode : public GraphNode {
 public:
  explicit DenseScoringNode(std::unique_ptr<Scorer> impl) : impl_(std::move(impl)) {}

  const Scorer& impl() const { return *impl_; }

 protected:
  // Gathers the inputs as one n x W matrix in the scorer's precision, scores it and calls
  // publish(scores, n, n_outputs) with scores a const float* or const double* as dtype() says.
  // When the model has features and W is not their count, returns INVALID_ARGUMENT
  // "zyvo: <model> input has <W> features, model expects <n_features>" and publishes nothing. A
  // missing input throws (gather_slots).
  template <class Publish>
  Status score_rows(ValueStore& store, int n, const char* model, Publish&& publish) const {
    const DataType type = impl_->dtype();
    const Tensor X = gather_slots(store, inputs, n, type);
    const int features = impl_->n_features();
    if (features > 0 && X.cols != features) {
      return Status(ErrorCode::INVALID_ARGUMENT,
                    "zyvo: " + std::string(model) + " input has " + std::to_string(X.cols) +
                        " features, model expects " + std::to_string(features));
    }
    const int cols = impl_->n_outputs();
    Tensor scores = Tensor::dense(type, n, cols);
    impl_->compute(X.data(), n, scores.mutable_data());
    if (type == DataType::FLOAT64) {
      publish(static_cast<const double*>(scores.data()), n, cols);
    } else {
      publish(static_cast<const float*>(scores.data()), n, cols);
    }
    return Status();
  }

 private:
  std::unique_ptr<Scorer> impl_;
};

}  // namespace zyvo::rt::impl
