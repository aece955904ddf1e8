/*
 * Turns SVM parameters into a graph node and publishes its results. The factories move the lists
 * into one record, which SVMImplT checks and keeps together with the tiles derived from it;
 * compute then only reads both. At run time execute hands the scores to publish, which picks the
 * binary or the general output form from the number of names and score columns. output_law makes
 * the same choice to describe the output widths, so a change to publish must be repeated there.
 */
#include "runtime/models/svm/svm_node.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/classifier_outputs.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/svm/svm_decision.h"

namespace zyvo::rt::impl {
namespace {

template <FloatOrDouble T>
SVMModelT<T> make_model(SVMKind kind, KernelType kernel, std::vector<T> coefficients,
                        std::vector<T> intercept, std::vector<T> support_vectors,
                        std::vector<T> dual_coef, double gamma, int degree, double coef0, int n_sv,
                        int n_features, int n_outputs, PostTransform post_transform,
                        std::vector<T> prob_a, std::vector<T> prob_b, std::vector<int> n_support) {
  SVMModelT<T> model;
  model.kind = kind;
  model.kernel = kernel;
  model.coefficients = std::move(coefficients);
  model.intercept = std::move(intercept);
  model.support_vectors = std::move(support_vectors);
  model.dual_coef = std::move(dual_coef);
  model.gamma = gamma;
  model.degree = degree;
  model.coef0 = coef0;
  model.n_sv = n_sv;
  model.prob_a = std::move(prob_a);
  model.prob_b = std::move(prob_b);
  model.n_support = std::move(n_support);
  model.post_transform = post_transform;
  model.n_features = n_features;
  model.n_outputs = n_outputs;
  // Reads the record's lists, because the parameters have been moved from by now. The class count
  // replaces whatever was passed: four n_support entries with Platt data give n_outputs = 4 even
  // if the caller said 1. The test does not look at kind, so a LINEAR record is widened as well
  // and then needs coefficients for that many outputs.
  if (model.n_support.size() > 2 && !model.prob_a.empty()) {
    model.n_outputs = static_cast<int>(model.n_support.size());
  }
  return model;
}

// One score per row and two output names: labels from the sign, then the score itself or, with
// Platt data, [p, 1 - p] with p = 1 / (1 + exp(B - A s)).
template <FloatOrDouble T>
void publish_binary(const SVMNode::Impl& impl, const std::vector<std::string>& names,
                    ValueStore& store, const T* scores, int rows) {
  constexpr DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  Tensor labels = Tensor::uninitialized(DataType::INT64, rows, 1);
  auto* label = static_cast<int64_t*>(labels.mutable_data());
  // A score of exactly 0 gets label 1; a NaN fails the comparison and gets 0.
  for (int r = 0; r < rows; ++r) label[r] = scores[r] >= T(0) ? 1 : 0;
  Tensor second;
  if (!impl.has_platt()) {
    second = Tensor::uninitialized(type, rows, 1);
    // An empty batch skips the copy, since memcpy requires valid pointers even for zero bytes.
    if (rows > 0) std::memcpy(second.mutable_data(), scores, static_cast<size_t>(rows) * sizeof(T));
  } else {
    // The accessors widen to double; casting back to T restores the stored value exactly. An empty
    // prob_b gives b = 0.
    const T a = static_cast<T>(impl.platt_a(0));
    const T b = static_cast<T>(impl.platt_b(0));
    second = Tensor::uninitialized(type, rows, 2);
    T* pair = static_cast<T*>(second.mutable_data());
    for (int r = 0; r < rows; ++r) {
      const T s = scores[r];
      const T u = b - a * s;
      T p;
      // Both branches compute the same p, but each passes exp an argument that is not above 0, so
      // exp stays at most 1 and cannot overflow. With a = 2 and b = 1, s = 3 gives u = -5 and p =
      // 1 / (1 + exp(-5)), about 0.993; s = 0 gives u = 1, e about 0.368 and p about 0.269. A NaN
      // score takes the second branch and stays NaN.
      if (u < T(0)) {
        p = T(1) / (T(1) + std::exp(u));
      } else {
        const T e = std::exp(a * s - b);
        p = e / (T(1) + e);
      }
      pair[2 * r] = p;
      pair[2 * r + 1] = T(1) - p;
    }
  }
  // The labels are stored last, so they win when both outputs share one name; output_law counts on
  // this order.
  store.values[names[1]] = std::move(second);
  store.values[names[0]] = std::move(labels);
}

template <FloatOrDouble T>
void publish(const SVMNode& node, ValueStore& store, const T* scores, int rows, int cols) {
  // cols is the published column count, not the raw score count: one score under SIGMOID_BINARY
  // arrives as two columns and takes the general branch.
  if (node.outputs.size() == 2 && cols == 1) {
    publish_binary(node.impl(), node.outputs, store, scores, rows);
  } else {
    publish_scores(store, node.outputs, scores, rows, cols,
                   ClassifierStoreOrder::kProbabilitiesFirst);
  }
}

}  // namespace

template <FloatOrDouble T>
SVMImplT<T>::SVMImplT(SVMModelT<T> model) : model_(std::move(model)) {
  // The check precedes the tiles because they are derived from the support vectors whose length it
  // verifies. When it throws, no object exists.
  check_svm_model(model_);
  tiles_ = tile_support_vectors(model_);
}

template <FloatOrDouble T>
uint64_t SVMImplT<T>::row_steps() const {
  const SVMModelT<T>& m = model_;
  if (m.kind == SVMKind::LINEAR) return post_transform_row_steps(m.post_transform, n_outputs());
  // A support vector's comparison and its kernel function (its terms are its bytes, read once).
  const uint64_t vectors = static_cast<uint64_t>(std::max(m.n_sv, 0));
  uint64_t steps = saturating_mul(vectors, 2 + kernel_function_steps(m.kernel));
  if (!uses_probability_path(m)) {
    return saturating_add(steps, post_transform_row_steps(m.post_transform, n_outputs()));
  }
  // k is at least 3 on this path, so k - 1 cannot wrap. Four classes make 6 pairs.
  const uint64_t k = m.n_support.size();
  const uint64_t pairs = k * (k - 1) / 2;
  steps = saturating_add(steps, saturating_mul(pairs, kExpSteps + 10));
  // The coupling: up to max(100, k) iterations of two passes over the k x k matrix, and its
  // set-up.
  const uint64_t iterations = std::max<uint64_t>(100, k);
  // For k = 4 the iteration bound is 100, so this adds 16 x (100 x 3 + 4) = 4864 steps; the bound
  // follows k only above 100 classes.
  return saturating_add(steps, saturating_mul(k * k, saturating_mul(iterations, 3) + 4));
}

template <FloatOrDouble T>
DataType SVMImplT<T>::dtype() const {
  return sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
}

template <FloatOrDouble T>
double SVMImplT<T>::platt_a(int i) const {
  return i >= 0 && static_cast<size_t>(i) < model_.prob_a.size() ? model_.prob_a[i] : 0.0;
}

template <FloatOrDouble T>
double SVMImplT<T>::platt_b(int i) const {
  // The range test matters even for element 0: prob_b may be empty while prob_a is not, and
  // publish_binary still asks for it.
  return i >= 0 && static_cast<size_t>(i) < model_.prob_b.size() ? model_.prob_b[i] : 0.0;
}

// X and out must point to values of dtype(). X holds rows x n_features() of them, and out needs
// room for rows x n_outputs(), which can exceed the model's own n_outputs.
template <FloatOrDouble T>
void SVMImplT<T>::compute(const void* X, int rows, void* out) const {
  svm_compute(model_, tiles_, static_cast<const T*>(X), rows, static_cast<T*>(out));
}

Status SVMNode::execute(ValueStore& store, int n) const {
  // The generic lambda lets the type of the score pointer choose the float or double publish, so
  // the node itself needs no precision parameter.
  return score_rows(store, n, "svm", [&](const auto* scores, int rows, int cols) {
    publish(*this, store, scores, rows, cols);
  });
}

// The lists arrive by value and are moved at every step, so a caller that moves them in pays for
// no copy. gamma and coef0 stay double in the record even for a float model.
std::unique_ptr<SVMNode::Impl> make_svm_impl(
    SVMKind kind, KernelType kernel, std::vector<float> coefficients, std::vector<float> intercept,
    std::vector<float> support_vectors, std::vector<float> dual_coef, double gamma, int degree,
    double coef0, int n_sv, int n_features, int n_outputs, PostTransform post_transform,
    std::vector<float> prob_a, std::vector<float> prob_b, std::vector<int> n_support) {
  return std::make_unique<SVMImplT<float>>(make_model<float>(
      kind, kernel, std::move(coefficients), std::move(intercept), std::move(support_vectors),
      std::move(dual_coef), gamma, degree, coef0, n_sv, n_features, n_outputs, post_transform,
      std::move(prob_a), std::move(prob_b), std::move(n_support)));
}

std::unique_ptr<SVMNode::Impl> make_svm_impl_f64(
    SVMKind kind, KernelType kernel, std::vector<double> coefficients,
    std::vector<double> intercept, std::vector<double> support_vectors,
    std::vector<double> dual_coef, double gamma, int degree, double coef0, int n_sv, int n_features,
    int n_outputs, PostTransform post_transform, std::vector<double> prob_a,
    std::vector<double> prob_b, std::vector<int> n_support) {
  return std::make_unique<SVMImplT<double>>(make_model<double>(
      kind, kernel, std::move(coefficients), std::move(intercept), std::move(support_vectors),
      std::move(dual_coef), gamma, degree, coef0, n_sv, n_features, n_outputs, post_transform,
      std::move(prob_a), std::move(prob_b), std::move(n_support)));
}

std::unique_ptr<SVMNode> make_svm_node(
    SVMKind kind, KernelType kernel, std::vector<float> coefficients, std::vector<float> intercept,
    std::vector<float> support_vectors, std::vector<float> dual_coef, double gamma, int degree,
    double coef0, int n_sv, int n_features, int n_outputs, PostTransform post_transform,
    std::vector<float> prob_a, std::vector<float> prob_b, std::vector<int> n_support) {
  // The implementation is built first, so a refused record throws before a node exists.
  return std::make_unique<SVMNode>(make_svm_impl(
      kind, kernel, std::move(coefficients), std::move(intercept), std::move(support_vectors),
      std::move(dual_coef), gamma, degree, coef0, n_sv, n_features, n_outputs, post_transform,
      std::move(prob_a), std::move(prob_b), std::move(n_support)));
}

std::unique_ptr<SVMNode> make_svm_node_f64(SVMKind kind, KernelType kernel,
                                           std::vector<double> coefficients,
                                           std::vector<double> intercept,
                                           std::vector<double> support_vectors,
                                           std::vector<double> dual_coef, double gamma, int degree,
                                           double coef0, int n_sv, int n_features, int n_outputs,
                                           PostTransform post_transform, std::vector<double> prob_a,
                                           std::vector<double> prob_b, std::vector<int> n_support) {
  return std::make_unique<SVMNode>(make_svm_impl_f64(
      kind, kernel, std::move(coefficients), std::move(intercept), std::move(support_vectors),
      std::move(dual_coef), gamma, degree, coef0, n_sv, n_features, n_outputs, post_transform,
      std::move(prob_a), std::move(prob_b), std::move(n_support)));
}

// The member definitions live in this source file, so these instantiations let other files link
// against both precisions.
template class SVMImplT<float>;
template class SVMImplT<double>;

std::optional<RowLaw> SVMNode::output_law(size_t k, const NodeReads& reads) const {
  const int cols = impl().n_outputs();
  // The same condition as in publish; cols again counts published columns.
  if (outputs.size() == 2 && cols == 1) {
    if (k >= 2) return std::nullopt;
    // With one shared name only the labels remain in the store, so both k describe the same
    // output.
    if (outputs[0] == outputs[1]) return model_body_law(reads, BodyOutput{});
    // The condition groups as (k == 0 || !has_platt) ? 1 : 2. Labels and a plain score are one
    // column wide; only the second output with Platt data has two, for the pair.
    return model_body_law(reads, BodyOutput{k == 0 || !impl().has_platt() ? 1 : 2});
  }
  return model_body_law(reads, published_output(outputs, k, cols));
}

}  // namespace zyvo::rt::impl
