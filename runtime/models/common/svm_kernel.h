// The value of an SVM kernel between one input row and one support vector. Used by the SVM
// decision functions and the one-class SVM of the anomaly detectors. Pure; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "runtime/core/cast_kernels.h"
#include "runtime/graph/run_work.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {

// The runtime numbering of kernels; the model file's numbering differs.
enum class KernelType : uint8_t { LINEAR = 0, POLY = 1, RBF = 2, SIGMOID = 3 };

// Kernel parameters in the element type of the computation: a float model rounds gamma, coef0
// and the degree to float once, so that every kernel value is computed in float.
template <FloatOrDouble T>
struct KernelParams {
  KernelType type = KernelType::LINEAR;
  T gamma = T(1);
  T coef0 = T(0);
  T degree = T(3);
};

// What a kernel value of `type` costs beyond its terms, in load-work steps: its function.
inline uint64_t kernel_function_steps(KernelType type) {
  switch (type) {
    case KernelType::POLY:
      return kPowerSteps;
    case KernelType::RBF:
    case KernelType::SIGMOID:
      return kExpSteps;
    case KernelType::LINEAR:
      break;
  }
  return 0;
}

// K(x, sv) over n features: LINEAR x.sv; POLY (gamma x.sv + coef0)^degree; RBF
// exp(-gamma |x - sv|^2) with the distance summed directly; SIGMOID tanh(gamma x.sv + coef0).
// An unknown kernel type gives 0.
template <FloatOrDouble T>
inline T kernel_value(const KernelParams<T>& kernel, const T* x, const T* sv, int n) {
  switch (kernel.type) {
    case KernelType::LINEAR:
      return dot_product(x, sv, n);
    case KernelType::POLY:
      return std::pow(kernel.gamma * dot_product(x, sv, n) + kernel.coef0, kernel.degree);
    case KernelType::RBF:
      return std::exp(-(kernel.gamma * squared_distance(x, sv, n)));
    case KernelType::SIGMOID:
      return std::tanh(kernel.gamma * dot_product(x, sv, n) + kernel.coef0);
  }
  return T(0);
}

}  // namespace zyvo::rt::impl
