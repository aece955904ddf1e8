// LinearExecutor: a linear implementation presented as a flat executable model, rows of
// n_features values in and rows of its scores out, with the named interface of ModelBase's
// defaults on top. Immutable after construction; its conversion buffers are per thread, so one
// executor serves any number of threads at once.
#pragma once

#include <memory>
#include <vector>

#include "runtime/graph/model_base.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/linear/linear_node.h"

namespace zyvo::rt::impl {

class LinearExecutor final : public ModelBase {
 public:
  explicit LinearExecutor(std::unique_ptr<LinearNode::Impl> impl) : impl_(std::move(impl)) {}

  int num_inputs() const override { return impl_->n_features(); }
  int num_outputs() const override { return impl_->n_outputs(); }
  DataType dtype() const override { return impl_->dtype(); }

  // X holds rows x num_inputs() values, out receives rows x num_outputs(). An implementation of
  // the call's precision computes in place; one of the other precision gets X converted into a
  // per-thread buffer, computes into another and the result is converted back.
  void predict(const float* X, int rows, float* out) const override;
  void predict(const double* X, int rows, double* out) const override;

  const LinearNode::Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<LinearNode::Impl> impl_;
};

// Executors over make_linear_impl and make_linear_impl_f64 of the same arguments. Throw
// std::invalid_argument for what a model file's converter refuses: negative counts, fewer
// coefficients than outputs x features, a non-empty intercept shorter than the outputs, and
// SIGMOID_BINARY over more than two coefficient rows.
std::unique_ptr<LinearExecutor> make_linear_executor(std::vector<float> coefficients,
                                                     std::vector<float> intercept,
                                                     PostTransform post_transform, int n_features,
                                                     int n_outputs);
std::unique_ptr<LinearExecutor> make_linear_executor_f64(std::vector<double> coefficients,
                                                         std::vector<double> intercept,
                                                         PostTransform post_transform,
                                                         int n_features, int n_outputs);

}  // namespace zyvo::rt::impl
