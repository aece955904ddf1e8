// The record of one SVM model (linear weights, or support vectors with a kernel, dual
// coefficients and optional Platt data) and the checks that make its decision functions read
// only inside its lists. Built once by the SVM factories while a model loads; immutable after.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/cast_kernels.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/common/svm_kernel.h"

namespace zyvo::rt::impl {

enum class SVMKind : uint8_t { LINEAR = 0, KERNEL = 1 };

// Invariants once check_svm_model has accepted the record:
// 1. n_features, n_sv and n_outputs are not negative;
// 2. LINEAR: coefficients hold at least n_outputs x n_features values;
// 3. KERNEL: support_vectors hold at least n_sv x n_features values; on the kernel path
//    dual_coef holds at least n_outputs x n_sv values; on the probability path (k classes)
//    n_outputs == k, the n_support entries are not negative and sum to at most n_sv, and dual_coef
//    holds at least (k - 1) x n_sv values;
// 4. with SIGMOID_BINARY off the probability path, n_outputs is 1 or 2.
// intercept, prob_a and prob_b may have any length: a missing entry reads as 0.
template <FloatOrDouble T>
struct SVMModelT {
  SVMKind kind = SVMKind::LINEAR;
  KernelType kernel = KernelType::LINEAR;
  std::vector<T> coefficients;     // n_outputs rows of n_features
  std::vector<T> intercept;        // per output, or per class pair on the probability path
  std::vector<T> support_vectors;  // n_sv rows of n_features, class blocks in class order
  std::vector<T> dual_coef;        // rows of n_sv values
  double gamma = 1.0;
  int degree = 3;
  double coef0 = 0.0;
  int n_sv = 0;
  std::vector<T> prob_a;       // Platt slope per class pair; element 0 serves a binary model
  std::vector<T> prob_b;       // Platt offset per class pair
  std::vector<int> n_support;  // support vectors per class
  PostTransform post_transform = PostTransform::IDENTITY;
  int n_features = 0;
  int n_outputs = 1;  // scores computed per row; k on the probability path
};

// Pairwise-coupled class probabilities: a kernel model with more than two classes and Platt data.
template <FloatOrDouble T>
bool uses_probability_path(const SVMModelT<T>& model) {
  return model.kind == SVMKind::KERNEL && model.n_support.size() > 2 && !model.prob_a.empty();
}

// Score columns per output row: n_outputs, except that SIGMOID_BINARY over one score writes the
// pair [1 - p, p] and needs two.
template <FloatOrDouble T>
int score_columns(const SVMModelT<T>& model) {
  if (!uses_probability_path(model) && model.post_transform == PostTransform::SIGMOID_BINARY &&
      model.n_outputs == 1) {
    return 2;
  }
  return model.n_outputs;
}

// Throws std::runtime_error "zyvo: svm ..." naming the first list that breaks the invariants.
template <FloatOrDouble T>
void check_svm_model(const SVMModelT<T>& model);

}  // namespace zyvo::rt::impl
