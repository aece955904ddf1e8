// Scores of the kernel and linear one-class SVMs.
#include <cstddef>
#include <cstdint>

#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/common/kernel_rows.h"
#include "runtime/models/common/svm_kernel.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {

KernelType runtime_kernel(AnomalyKernel kernel) {
  switch (kernel) {
    case AnomalyKernel::LINEAR:
      return KernelType::LINEAR;
    case AnomalyKernel::POLY:
      return KernelType::POLY;
    case AnomalyKernel::RBF:
      return KernelType::RBF;
    case AnomalyKernel::SIGMOID:
      return KernelType::SIGMOID;
  }
  // A value that matches no case above is scored as RBF, and the function still returns on that
  // path.
  return KernelType::RBF;
}

namespace {

// Both kernel scorers below take their parameters from here, so the single-row and batch sums use
// the same kernel settings.
KernelParams<double> kernel_params(const AnomalyDetectionNode::Impl& impl) {
  KernelParams<double> params;
  params.type = runtime_kernel(impl.kernel);
  params.gamma = impl.gamma;
  params.coef0 = impl.coef0;
  params.degree = static_cast<double>(impl.degree);
  return params;
}

}  // namespace

// Starts at the intercept and adds one weighted kernel value per support vector. With intercept
// -0.5, coefficients 0.2 and 0.3 and kernel values 1 and 0.5, the score is -0.5 + 0.2 + 0.15 =
// -0.15. Without support vectors it is the intercept.
double AnomalyDetectionNode::Impl::one_class_svm_score(const double* row) const {
  const KernelParams<double> params = kernel_params(*this);
  double score = intercept;
  for (int s = 0; s < n_support; ++s) {
    const double* sv = support_vectors.data() + static_cast<size_t>(s) * n_features;
    score += dual_coef[s] * kernel_value(params, row, sv, n_features);
  }
  return score;
}

void AnomalyDetectionNode::Impl::one_class_svm_scores(const double* X, int rows,
                                                      double* scores) const {
  const SupportVectorSet<double> set{support_vectors.data(), support_vector_tails.data(), n_support,
                                     n_features};
  // The same sum as one_class_svm_score, in support vector order.
  for_each_kernel_row(kernel_params(*this), set, X, rows, [&](int64_t r, const double* K) {
    // Floating-point sums depend on order, so starting from the intercept, rather than adding it
    // last, keeps the rounding steps of the single-row method.
    double score = intercept;
    for (int s = 0; s < n_support; ++s) score += dual_coef[s] * K[s];
    scores[r] = score;
  });
}

double AnomalyDetectionNode::Impl::linear_one_class_svm_score(const double* row) const {
  return intercept + dot_product(coef.data(), row, n_features);
}

}  // namespace zyvo::rt::impl
