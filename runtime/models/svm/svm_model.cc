/*
 * Checks a model record's counts and list lengths before the decision functions index into them.
 * Negative counts are refused first, then lists are measured against products of those counts,
 * chosen by the model's kind and path, and last the post-transform is held against the score
 * count. The record is not changed, and the first failure throws.
 */
#include "runtime/models/svm/svm_model.h"

#include <stdexcept>
#include <string>

namespace zyvo::rt::impl {
namespace {

// The length is a minimum: 3 x 4 needs 12 values, so 11 throws and 13 passes. A zero count accepts
// an empty list.
void require_length(const char* list, size_t have, int64_t rows, int64_t cols, const char* shape) {
  const int64_t need = rows * cols;  // both in [0, 2^31): exact in 64 bits
  if (static_cast<int64_t>(have) < need) {
    throw std::runtime_error("zyvo: svm " + std::string(list) + " has " + std::to_string(have) +
                             " values, the model needs " + std::to_string(need) + " (" + shape +
                             " " + std::to_string(rows) + " x " + std::to_string(cols) + ")");
  }
}

}  // namespace

template <FloatOrDouble T>
void check_svm_model(const SVMModelT<T>& model) {
  // Signs come first because the products below rely on them: -2 x 3 would need -6 values, which
  // even an empty list has.
  if (model.n_features < 0 || model.n_sv < 0 || model.n_outputs < 0) {
    throw std::runtime_error("zyvo: svm has a negative count (features " +
                             std::to_string(model.n_features) + ", support vectors " +
                             std::to_string(model.n_sv) + ", outputs " +
                             std::to_string(model.n_outputs) + ")");
  }
  if (model.kind == SVMKind::LINEAR) {
    require_length("coefficients", model.coefficients.size(), model.n_outputs, model.n_features,
                   "outputs x features");
  } else {
    require_length("support_vectors", model.support_vectors.size(), model.n_sv, model.n_features,
                   "support vectors x features");
    if (uses_probability_path(model)) {
      const int64_t k = static_cast<int64_t>(model.n_support.size());
      int64_t total = 0;
      for (size_t c = 0; c < model.n_support.size(); ++c) {
        if (model.n_support[c] < 0) {
          throw std::runtime_error("zyvo: svm n_support entry " + std::to_string(c) + " is " +
                                   std::to_string(model.n_support[c]));
        }
        total += model.n_support[c];
      }
      // A smaller sum passes; a larger one would run the class blocks past the last support
      // vector.
      if (total > model.n_sv) {
        throw std::runtime_error("zyvo: svm n_support sums to " + std::to_string(total) +
                                 ", more than the " + std::to_string(model.n_sv) +
                                 " support vectors");
      }
      // Each support vector has one coefficient per other class: 4 classes and 10 support vectors
      // need 30 values.
      require_length("dual_coefficients", model.dual_coef.size(), k - 1, model.n_sv,
                     "classes - 1 x support vectors");
    } else {
      require_length("dual_coefficients", model.dual_coef.size(), model.n_outputs, model.n_sv,
                     "outputs x support vectors");
    }
  }
  // Zero outputs are refused here too. The probability path is exempt, since score_columns ignores
  // the post-transform there.
  if (!uses_probability_path(model) && model.post_transform == PostTransform::SIGMOID_BINARY &&
      model.n_outputs != 1 && model.n_outputs != 2) {
    throw std::runtime_error(
        "zyvo: svm SIGMOID_BINARY needs one or two scores per row, the model "
        "has " +
        std::to_string(model.n_outputs));
  }
}

template void check_svm_model<float>(const SVMModelT<float>&);
template void check_svm_model<double>(const SVMModelT<double>&);

}  // namespace zyvo::rt::impl
