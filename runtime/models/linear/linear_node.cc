/*
 * Scores batches against rows of coefficients and publishes the result under the node's output
 * names. Dense rows go through dot products in groups of four, while rows made of zeros and ones
 * can be given as column lists and cost one addition per one. Both paths fill a row-major score
 * matrix, add the intercept and only then apply the post transform in place. Publishing and the
 * reported output law choose the form of the output by the same test, so the two have to change
 * together.
 */
#include "runtime/models/linear/linear_node.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/classifier_outputs.h"

namespace zyvo::rt::impl {
namespace {

// Rows scored together for several outputs: every coefficient row passes over this many input
// rows while they are still in cache, instead of streaming the whole batch once per output.
constexpr int kRowChunk = 256;

// One name, one SIGMOID output: the pair [1 - p, p] per row.
template <FloatOrDouble T>
void publish_sigmoid_pair(ValueStore& store, const std::string& name, const T* p, int rows) {
  constexpr DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  Tensor pairs = Tensor::uninitialized(type, rows, 2);
  T* out = static_cast<T*>(pairs.mutable_data());
  for (int r = 0; r < rows; ++r) {
    out[2 * r] = T(1) - p[r];
    out[2 * r + 1] = p[r];
  }
  store.values[name] = std::move(pairs);
}

template <FloatOrDouble T>
void publish(const LinearNode& node, ValueStore& store, const T* scores, int rows, int cols) {
  // A lone SIGMOID column under a single name is widened to two columns, so p = 0.3 is stored as
  // [0.7, 0.3]. output_law repeats this condition and must stay in step with it.
  if (node.outputs.size() == 1 && cols == 1 &&
      node.impl().post_transform() == PostTransform::SIGMOID) {
    publish_sigmoid_pair(store, node.outputs[0], scores, rows);
    return;
  }
  // Probabilities first: when both names are the same, the label is what remains.
  publish_scores(store, node.outputs, scores, rows, cols,
                 ClassifierStoreOrder::kProbabilitiesFirst);
}

}  // namespace

// With SIGMOID_BINARY and one coefficient row the scores are two columns wide, so the number of
// columns can exceed the number of coefficient rows. Loops over weights use coefficient_rows_, and
// output strides use score_columns_.
template <FloatOrDouble T>
LinearImplT<T>::LinearImplT(std::vector<T> coefficients, std::vector<T> intercept,
                            PostTransform post_transform, int n_features, int n_outputs)
    : coefficients_(std::move(coefficients)),
      intercept_(std::move(intercept)),
      post_transform_(post_transform),
      n_features_(n_features),
      coefficient_rows_(n_outputs),
      score_columns_(
          post_transform == PostTransform::SIGMOID_BINARY && n_outputs == 1 ? 2 : n_outputs) {}

template <FloatOrDouble T>
DataType LinearImplT<T>::dtype() const {
  return sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
}

// Fills column k of the score matrix and leaves the other columns alone. Ten rows go as 0-3 and
// 4-7 through dot_four_rows, then 8 and 9 through dot; both give a row the same bits, so a row's
// score does not depend on its place in the batch.
template <FloatOrDouble T>
void LinearImplT<T>::score_output(const T* X, int n_rows, int k, T* out) const {
  const int F = n_features_;
  const size_t stride = static_cast<size_t>(score_columns_);
  // The cast makes the product size_t; k * F in int could overflow for a large model.
  const T* w = coefficients_.data() + static_cast<size_t>(k) * F;
  const T b = intercept_.empty() ? T(0) : intercept_[k];
  int r = 0;
  for (; r + 4 <= n_rows; r += 4) {
    T sums[4];
    dot_four_rows(X + static_cast<size_t>(r) * F, F, w, F, sums);
    for (int q = 0; q < 4; ++q) out[(r + q) * stride + k] = sums[q] + b;
  }
  for (; r < n_rows; ++r) out[r * stride + k] = dot(X + static_cast<size_t>(r) * F, w, F) + b;
}

template <FloatOrDouble T>
void LinearImplT<T>::compute(const void* X_in, int n_rows, void* out_in) const {
  if (n_rows < 1 || score_columns_ < 1) return;
  const T* X = static_cast<const T*>(X_in);
  T* out = static_cast<T*>(out_in);
  const size_t cells = static_cast<size_t>(n_rows) * score_columns_;
  // A SIGMOID_BINARY model with one coefficient row writes column 0 only, so without this fill
  // column 1 would reach the post transform with whatever the caller's buffer held.
  std::fill(out, out + cells, T(0));
  // One output makes a single pass over the batch, so there is nothing to gain from chunks.
  if (coefficient_rows_ == 1) {
    score_output(X, n_rows, 0, out);
  } else {
    // 600 rows are scored as chunks of 256, 256 and 88, with all outputs finished for one chunk
    // before the next begins.
    for (int start = 0; start < n_rows; start += kRowChunk) {
      const int rows = std::min(kRowChunk, n_rows - start);
      const size_t offset = static_cast<size_t>(start);
      for (int k = 0; k < coefficient_rows_; ++k) {
        score_output(X + offset * n_features_, rows, k, out + offset * score_columns_);
      }
    }
  }
  // Runs after the last chunk, when every raw score of every row is in place.
  apply_post_transform(out, n_rows, score_columns_, post_transform_);
}

// The ones of row r are columns[starts[r]] up to, but not including, columns[starts[r + 1]], so
// starts needs n_rows + 1 entries. With starts = {0, 2, 2, 5}, row 1 has no ones and its raw score
// is the intercept alone. Columns must ascend within a row, because dot_of_ones walks them once
// from block to tail.
template <FloatOrDouble T>
void LinearImplT<T>::compute_ones(const int32_t* columns, const int32_t* starts, int n_rows,
                                  void* out_in) const {
  if (n_rows < 1 || score_columns_ < 1) return;
  T* out = static_cast<T*>(out_in);
  const size_t stride = static_cast<size_t>(score_columns_);
  std::fill(out, out + static_cast<size_t>(n_rows) * stride, T(0));
  for (int k = 0; k < coefficient_rows_; ++k) {
    const T* w = coefficients_.data() + static_cast<size_t>(k) * n_features_;
    const T b = intercept_.empty() ? T(0) : intercept_[k];
    for (int r = 0; r < n_rows; ++r) {
      out[r * stride + k] =
          dot_of_ones(columns + starts[r], starts[r + 1] - starts[r], w, n_features_) + b;
    }
  }
  apply_post_transform(out, n_rows, score_columns_, post_transform_);
}

// dot_of_ones skips the zeros, but in dot a zero times an infinite or NaN weight gives NaN, so one
// such weight makes the two paths differ. The intercept is not tested because both paths add it in
// the same way. Coefficients past the last row used are ignored.
template <FloatOrDouble T>
bool LinearImplT<T>::exact_for_ones() const {
  const auto end =
      coefficients_.begin() + static_cast<std::ptrdiff_t>(coefficient_rows_) * n_features_;
  return std::all_of(coefficients_.begin(), end, [](T w) { return std::isfinite(w); });
}

Status LinearNode::execute(ValueStore& store, int n) const {
  return score_rows(store, n, "linear model", [&](const auto* scores, int rows, int cols) {
    publish(*this, store, scores, rows, cols);
  });
}

// Agrees with the dense compute only while exact_for_ones() holds, which is not checked here.
void LinearNode::execute_ones(ValueStore& store, const int32_t* columns, const int32_t* starts,
                              int n) const {
  struct OnesScoreScratch;
  // The pointer argument only carries the element type into the lambda; it is null and never read.
  const auto run = [&]<FloatOrDouble T>(T*) {
    const int cols = impl().n_outputs();
    ScratchBuffer<T> scores = thread_scratch<T, OnesScoreScratch>(
        static_cast<size_t>(std::max(n, 0)) * static_cast<size_t>(std::max(cols, 0)));
    impl().compute_ones(columns, starts, n, scores.data());
    publish(*this, store, static_cast<const T*>(scores.data()), n, cols);
  };
  if (impl().dtype() == DataType::FLOAT64) {
    run(static_cast<double*>(nullptr));
  } else {
    run(static_cast<float*>(nullptr));
  }
}

std::unique_ptr<LinearNode::Impl> make_linear_impl(std::vector<float> coefficients,
                                                   std::vector<float> intercept,
                                                   PostTransform post_transform, int n_features,
                                                   int n_outputs) {
  return std::make_unique<LinearImplT<float>>(std::move(coefficients), std::move(intercept),
                                              post_transform, n_features, n_outputs);
}

std::unique_ptr<LinearNode::Impl> make_linear_impl_f64(std::vector<double> coefficients,
                                                       std::vector<double> intercept,
                                                       PostTransform post_transform, int n_features,
                                                       int n_outputs) {
  return std::make_unique<LinearImplT<double>>(std::move(coefficients), std::move(intercept),
                                               post_transform, n_features, n_outputs);
}

// Unlike the executor factories, this one does not check the sizes: the coefficients must cover
// n_outputs x n_features, and a non-empty intercept must cover n_outputs.
std::unique_ptr<LinearNode> make_linear_node(std::vector<float> coefficients,
                                             std::vector<float> intercept,
                                             PostTransform post_transform, int n_features,
                                             int n_outputs) {
  return std::make_unique<LinearNode>(make_linear_impl(
      std::move(coefficients), std::move(intercept), post_transform, n_features, n_outputs));
}

std::unique_ptr<LinearNode> make_linear_node_f64(std::vector<double> coefficients,
                                                 std::vector<double> intercept,
                                                 PostTransform post_transform, int n_features,
                                                 int n_outputs) {
  return std::make_unique<LinearNode>(make_linear_impl_f64(
      std::move(coefficients), std::move(intercept), post_transform, n_features, n_outputs));
}

template class LinearImplT<float>;
template class LinearImplT<double>;

// Describes the output that publish would store for name k. The 2 is the width of the [1 - p, p]
// pair, which the single score column of the implementation does not show.
std::optional<RowLaw> LinearNode::output_law(size_t k, const NodeReads& reads) const {
  const int cols = impl().n_outputs();
  if (outputs.size() == 1 && cols == 1 && impl().post_transform() == PostTransform::SIGMOID) {
    return model_body_law(reads, BodyOutput{2});
  }
  return model_body_law(reads, published_output(outputs, k, cols));
}

}  // namespace zyvo::rt::impl
