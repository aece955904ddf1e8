// The SVM kernel values between an input row and a support vector, in float and double.
#include "runtime/models/common/svm_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace svm_kernel_test {
namespace {

using zyvo::rt::impl::KernelParams;
using zyvo::rt::impl::KernelType;

template <typename T>
class SvmKernelTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SvmKernelTest, Types);

TYPED_TEST(SvmKernelTest, EachKernelFollowsItsFormula) {
  using T = TypeParam;
  // The dot product is 0.5 - 2 - 2 = -3.5, and the squared distance is 0.25 + 9 + 9 = 18.25.
  const std::vector<T> x = {1, 2, -1}, sv = {0.5, -1, 2};  // x.sv = -3.5, |x - sv|^2 = 18.25
  struct Case {
    KernelType type;
    T gamma, coef0, degree;
    double want;
  };
  // The 9s fill parameters that the kernel must ignore, so reading one by mistake would change the
  // result. POLY gives (-0.75)^3 = -0.421875, and degree 0 gives 1 whatever the base. A type
  // outside the enum must yield 0.
  const Case cases[] = {
      {KernelType::LINEAR, T(9), T(9), T(9), -3.5},
      {KernelType::POLY, T(0.5), T(1), T(3), std::pow(0.5 * -3.5 + 1, 3)},
      {KernelType::POLY, T(0.5), T(1), T(0), 1.0},
      {KernelType::RBF, T(0.1), T(9), T(9), std::exp(-0.1 * 18.25)},
      {KernelType::SIGMOID, T(0.2), T(0.3), T(9), std::tanh(0.2 * -3.5 + 0.3)},
      {static_cast<KernelType>(7), T(1), T(1), T(1), 0.0},
  };
  for (const Case& c : cases) {
    const KernelParams<T> params{c.type, c.gamma, c.coef0, c.degree};
    EXPECT_NEAR(zyvo::rt::impl::kernel_value(params, x.data(), sv.data(), 3), c.want,
                sizeof(T) == 4 ? 1e-6 : 1e-14)
        << static_cast<int>(c.type);
  }
  const KernelParams<T> rbf{KernelType::RBF, T(3), T(0), T(3)};
  // A row compared with itself has distance zero, and exp(0) is exactly 1, so no tolerance is
  // needed.
  EXPECT_EQ(zyvo::rt::impl::kernel_value(rbf, x.data(), x.data(), 3), T(1));
}

}  // namespace
}  // namespace svm_kernel_test
