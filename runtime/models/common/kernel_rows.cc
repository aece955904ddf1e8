/*
 * Fills a block of kernel values in whole-block passes over one output array. The tiled sums go
 * into K first, squared distances for RBF and dot products for the other kernels, and the kernel
 * function then overwrites them in place. Rows lie `count` apart with no gap, which lets the later
 * passes treat K as one flat run of cells.
 */
#include "runtime/models/common/kernel_rows.h"

#include <cmath>

#include "runtime/models/common/simd_lanes.h"
#include "runtime/models/common/tiled_sums.h"
#include "runtime/models/common/vector_exp.h"

namespace zyvo::rt::impl {
namespace {

// K[i] = -(gamma * K[i]) for i < n, as the RBF kernel forms its exponent.
template <FloatOrDouble T>
void negated_products(T gamma, T* K, size_t n) {
  using S = SimdLanes<T>;
  const typename S::V g = S::broadcast(gamma);
  size_t i = 0;
  // Multiplies first and negates after, like the scalar loop that finishes the remainder, so a
  // value does not depend on which loop handled it.
  for (; i + S::kLanes <= n; i += S::kLanes) S::store(K + i, S::negate(S::mul(g, S::load(K + i))));
  for (; i < n; ++i) K[i] = -(gamma * K[i]);
}

}  // namespace

template <FloatOrDouble T>
void kernel_rows(const KernelParams<T>& kernel, const SupportVectorSet<T>& set, const T* X,
                 int rows, T* K) {
  const int count = set.count;
  const size_t cells = static_cast<size_t>(rows > 0 ? rows : 0) * static_cast<size_t>(count);
  // The same operations as kernel_value, each over the whole block.
  if (kernel.type == KernelType::RBF) {
    tiled_squared_distances(X, rows, set.vectors, count, set.width, set.tails, K,
                            static_cast<size_t>(count));
    // With gamma 0.5, a squared distance of 4 becomes -2 here and exp(-2), about 0.135, in the
    // next step.
    negated_products(kernel.gamma, K, cells);
    exp_in_place(K, cells);
    return;
  }
  tiled_dot_products(X, rows, set.vectors, count, set.width, set.tails, K,
                     static_cast<size_t>(count));
  switch (kernel.type) {
    case KernelType::LINEAR:
      return;
    case KernelType::POLY:
      for (size_t i = 0; i < cells; ++i) {
        K[i] = std::pow(kernel.gamma * K[i] + kernel.coef0, kernel.degree);
      }
      return;
    case KernelType::SIGMOID:
      for (size_t i = 0; i < cells; ++i) K[i] = std::tanh(kernel.gamma * K[i] + kernel.coef0);
      return;
    case KernelType::RBF:
      return;
  }
  // A kernel type outside the cases above yields zeros instead of leaving raw dot products in K.
  std::fill(K, K + cells, T(0));
}

template void kernel_rows<float>(const KernelParams<float>&, const SupportVectorSet<float>&,
                                 const float*, int, float*);
template void kernel_rows<double>(const KernelParams<double>&, const SupportVectorSet<double>&,
                                  const double*, int, double*);

}  // namespace zyvo::rt::impl
