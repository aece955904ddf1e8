#include "runtime/models/linear/linear_executor.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "runtime/core/thread_scratch.h"

namespace zyvo::rt::impl {
namespace {

// The thread's scratch for a call in another precision: the rows and the scores converted.
struct ConvertedRows;
struct ConvertedScores;

// Computes in the implementation's own element type Impl for a call in element type Call.
template <typename Call, typename Impl>
void predict_as(const LinearNode::Impl& impl, const Call* X, int rows, Call* out) {
  if (rows <= 0) return;
  if constexpr (std::is_same_v<Call, Impl>) {
    impl.compute(X, rows, out);
  } else {
    const size_t in_count = static_cast<size_t>(rows) * static_cast<size_t>(impl.n_features());
    const size_t out_count = static_cast<size_t>(rows) * static_cast<size_t>(impl.n_outputs());
    ScratchBuffer<Impl> rows_in = thread_scratch<Impl, ConvertedRows>(in_count);
    ScratchBuffer<Impl> scores = thread_scratch<Impl, ConvertedScores>(out_count);
    for (size_t i = 0; i < in_count; ++i) rows_in[i] = static_cast<Impl>(X[i]);
    impl.compute(rows_in.data(), rows, scores.data());
    for (size_t i = 0; i < out_count; ++i) out[i] = static_cast<Call>(scores[i]);
  }
}

template <typename Call>
void predict_in(const LinearNode::Impl& impl, const Call* X, int rows, Call* out) {
  if (impl.dtype() == DataType::FLOAT64) {
    predict_as<Call, double>(impl, X, rows, out);
  } else {
    predict_as<Call, float>(impl, X, rows, out);
  }
}

}  // namespace

void LinearExecutor::predict(const float* X, int rows, float* out) const {
  predict_in(*impl_, X, rows, out);
}

void LinearExecutor::predict(const double* X, int rows, double* out) const {
  predict_in(*impl_, X, rows, out);
}

std::unique_ptr<LinearExecutor> make_linear_executor(std::vector<float> coefficients,
                                                     std::vector<float> intercept,
                                                     PostTransform post_transform, int n_features,
                                                     int n_outputs) {
  return std::make_unique<LinearExecutor>(make_linear_impl(
      std::move(coefficients), std::move(intercept), post_transform, n_features, n_outputs));
}

std::unique_ptr<LinearExecutor> make_linear_executor_f64(std::vector<double> coefficients,
                                                         std::vector<double> intercept,
                                                         PostTransform post_transform,
                                                         int n_features, int n_outputs) {
  return std::make_unique<LinearExecutor>(make_linear_impl_f64(
      std::move(coefficients), std::move(intercept), post_transform, n_features, n_outputs));
}

}  // namespace zyvo::rt::impl
