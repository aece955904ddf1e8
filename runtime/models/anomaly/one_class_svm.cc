// Scores of the kernel and linear one-class SVMs.
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/common/svm_kernel.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {
namespace {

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
  return KernelType::RBF;
}

}  // namespace

double AnomalyDetectionNode::Impl::one_class_svm_score(const double* row) const {
  KernelParams<double> params;
  params.type = runtime_kernel(kernel);
  params.gamma = gamma;
  params.coef0 = coef0;
  params.degree = static_cast<double>(degree);
  double score = intercept;
  for (int s = 0; s < n_support; ++s) {
    const double* sv = support_vectors.data() + static_cast<size_t>(s) * n_features;
    score += dual_coef[s] * kernel_value(params, row, sv, n_features);
  }
  return score;
}

double AnomalyDetectionNode::Impl::linear_one_class_svm_score(const double* row) const {
  return intercept + dot_product(coef.data(), row, n_features);
}

}  // namespace zyvo::rt::impl
