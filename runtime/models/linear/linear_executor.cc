/*
 * Runs a linear implementation on flat arrays and builds executors from checked arguments. A
 * predict call in float or double is matched at run time with the element type the implementation
 * reports; equal types compute straight from the caller's input into the caller's output, while
 * different types go through two scratch buffers. The factories check sizes first and then hand
 * the vectors over, so the scoring code can index them without checks of its own.
 */
#include "runtime/models/linear/linear_executor.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/core/thread_scratch.h"

namespace zyvo::rt::impl {
namespace {

// The thread's scratch for a call in another precision: the rows and the scores converted.
struct ConvertedRows;
// The two tag types differ because the buffers for rows and scores have the same element type and
// are in use at the same time.
struct ConvertedScores;

// Computes in the implementation's own element type Impl for a call in element type Call.
template <typename Call, typename Impl>
void predict_as(const LinearNode::Impl& impl, const Call* X, int rows, Call* out) {
  // Must come before the casts below, where a negative row count would turn into a huge size_t.
  if (rows <= 0) return;
  if constexpr (std::is_same_v<Call, Impl>) {
    // compute takes untyped pointers and casts them to its own element type, so the caller's
    // arrays may be passed only when that type is Call.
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

// Impl has to follow dtype(): a wrong choice would still compile, since compute takes void
// pointers, and would read the values at the wrong width.
template <typename Call>
void predict_in(const LinearNode::Impl& impl, const Call* X, int rows, Call* out) {
  if (impl.dtype() == DataType::FLOAT64) {
    predict_as<Call, double>(impl, X, rows, out);
  } else {
    predict_as<Call, float>(impl, X, rows, out);
  }
}

// Refuses the arguments a model file's converter refuses: negative counts, fewer coefficients
// than outputs x features, an intercept that is neither empty nor one per output, and
// SIGMOID_BINARY over more than two coefficient rows.
template <typename T>
void check_linear_arguments(const std::vector<T>& coefficients, const std::vector<T>& intercept,
                            PostTransform post_transform, int n_features, int n_outputs) {
  const std::string what = "zyvo: linear executor: ";
  if (n_features < 0 || n_outputs < 0) {
    throw std::invalid_argument(what + "negative feature or output count");
  }
  // Widened before multiplying: 70000 outputs x 70000 features is 4.9 billion, beyond a 32-bit
  // int.
  const int64_t needed = int64_t{n_outputs} * n_features;
  // Surplus coefficients are accepted; scoring reads the first `needed` values.
  if (static_cast<int64_t>(coefficients.size()) < needed) {
    throw std::invalid_argument(what + "coefficients hold " + std::to_string(coefficients.size()) +
                                " values, shape " + std::to_string(n_outputs) + "x" +
                                std::to_string(n_features) + " needs " + std::to_string(needed));
  }
  // An empty intercept is valid and counts as 0 for each output.
  if (!intercept.empty() && static_cast<int64_t>(intercept.size()) < n_outputs) {
    throw std::invalid_argument(what + "intercept holds " + std::to_string(intercept.size()) +
                                " values, the model has " + std::to_string(n_outputs) + " outputs");
  }
  if (post_transform == PostTransform::SIGMOID_BINARY && n_outputs > 2) {
    throw std::invalid_argument(what + "SIGMOID_BINARY scores at most two coefficient rows, " +
                                "the model has " + std::to_string(n_outputs));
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
  // The check reads both vectors, so it has to run before they are moved from.
  check_linear_arguments(coefficients, intercept, post_transform, n_features, n_outputs);
  return std::make_unique<LinearExecutor>(make_linear_impl(
      std::move(coefficients), std::move(intercept), post_transform, n_features, n_outputs));
}

std::unique_ptr<LinearExecutor> make_linear_executor_f64(std::vector<double> coefficients,
                                                         std::vector<double> intercept,
                                                         PostTransform post_transform,
                                                         int n_features, int n_outputs) {
  check_linear_arguments(coefficients, intercept, post_transform, n_features, n_outputs);
  return std::make_unique<LinearExecutor>(make_linear_impl_f64(
      std::move(coefficients), std::move(intercept), post_transform, n_features, n_outputs));
}

}  // namespace zyvo::rt::impl
