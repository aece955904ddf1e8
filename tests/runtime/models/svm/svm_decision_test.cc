// The vectorised SVM decision functions against plain scalar loops over the same model, for the
// four kernels and the linear path, in float and double: equal up to the rounding of the sums;
// and the kernel rows of a block of rows against those of one row at a time, bit for bit.
#include "runtime/models/svm/svm_decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/kernel_twins.h"

namespace svm_decision_test {
namespace {

using zyvo::rt::impl::KernelType;
using zyvo::rt::impl::SVMKind;
using zyvo::rt::impl::SVMModelT;

template <typename T>
class SvmDecisionTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SvmDecisionTest, Types);

// The kernel by the scalar in-order sums, in T, as the model's precision asks.
template <typename T>
T scalar_kernel(const SVMModelT<T>& m, const T* x, const T* sv) {
  const T gamma = static_cast<T>(m.gamma), coef0 = static_cast<T>(m.coef0);
  const T dot = zyvo::rt::impl::reference::dot_product(x, sv, m.n_features);
  switch (m.kernel) {
    case KernelType::LINEAR:
      return dot;
    case KernelType::POLY:
      return std::pow(gamma * dot + coef0, static_cast<T>(m.degree));
    case KernelType::RBF:
      return std::exp(-(gamma * zyvo::rt::impl::reference::squared_distance(x, sv, m.n_features)));
    case KernelType::SIGMOID:
      return std::tanh(gamma * dot + coef0);
  }
  return T(0);
}

TYPED_TEST(SvmDecisionTest, KernelAndLinearPathsAgreeWithScalarLoops) {
  using T = TypeParam;
  const unsigned seed = 1016;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1, 1);
  const int n_sv = 37, nf = 13, rows = 5, outputs = 2;
  for (const KernelType kernel :
       {KernelType::LINEAR, KernelType::POLY, KernelType::RBF, KernelType::SIGMOID}) {
    SVMModelT<T> m;
    m.kind = SVMKind::KERNEL;
    m.kernel = kernel;
    m.gamma = 0.2;
    m.coef0 = 0.5;
    m.n_sv = n_sv;
    m.n_features = nf;
    m.n_outputs = outputs;
    m.intercept = {T(0.25)};
    for (int i = 0; i < n_sv * nf; ++i) m.support_vectors.push_back(static_cast<T>(value(rng)));
    for (int i = 0; i < outputs * n_sv; ++i) m.dual_coef.push_back(static_cast<T>(value(rng)));
    std::vector<T> X;
    for (int i = 0; i < rows * nf; ++i) X.push_back(static_cast<T>(value(rng)));
    std::vector<T> out(rows * outputs);
    zyvo::rt::impl::svm_compute(m, zyvo::rt::impl::tile_support_vectors(m), X.data(), rows,
                                out.data());
    for (int r = 0; r < rows; ++r) {
      for (int o = 0; o < outputs; ++o) {
        T want = o == 0 ? T(0.25) : T(0);
        T sum = T(0);
        for (int s = 0; s < n_sv; ++s) {
          sum += m.dual_coef[o * n_sv + s] *
                 scalar_kernel(m, X.data() + r * nf, m.support_vectors.data() + s * nf);
        }
        want += sum;
        EXPECT_NEAR(out[r * outputs + o], want, sizeof(T) == 4 ? 2e-5 : 1e-13)
            << "kernel " << static_cast<int>(kernel) << " row " << r << " seed " << seed;
      }
    }
    // The linear path: the support vectors reused as weights of two outputs.
    m.kind = SVMKind::LINEAR;
    m.coefficients.assign(m.support_vectors.begin(), m.support_vectors.begin() + outputs * nf);
    zyvo::rt::impl::svm_compute(m, zyvo::rt::impl::tile_support_vectors(m), X.data(), rows,
                                out.data());
    for (int r = 0; r < rows; ++r) {
      for (int o = 0; o < outputs; ++o) {
        const T want =
            (o == 0 ? T(0.25) : T(0)) + zyvo::rt::impl::reference::dot_product(
                                            m.coefficients.data() + o * nf, X.data() + r * nf, nf);
        EXPECT_NEAR(out[r * outputs + o], want, sizeof(T) == 4 ? 2e-6 : 1e-14) << r;
      }
    }
  }
}

// Kernel rows of a block (tiled sums, vector exponentials) against compute_kernel_row one row at
// a time (one support vector at a time, std::exp): row counts around the tiles' two rows, support
// vector counts around their four and eight, widths around the vector steps, edge values in rows
// and support vectors, and gammas that push RBF arguments past the exponential's main range.
TYPED_TEST(SvmDecisionTest, KernelRowsOfABlockEqualThoseOfOneRowAtATime) {
  using T = TypeParam;
  std::mt19937 rng(1017);
  for (const KernelType kernel :
       {KernelType::LINEAR, KernelType::POLY, KernelType::RBF, KernelType::SIGMOID}) {
    for (const double gamma : {0.3, 40.0}) {
      for (const int rows : {1, 2, 3, 5}) {
        for (const int n_sv : {0, 1, 4, 7, 9, 33}) {
          for (const int nf : {1, 7, 20, 37}) {
            SVMModelT<T> m;
            m.kind = SVMKind::KERNEL;
            m.kernel = kernel;
            m.gamma = gamma;
            m.coef0 = 0.5;
            m.n_sv = n_sv;
            m.n_features = nf;
            const size_t every = nf == 37 ? 11 : 0;
            m.support_vectors = zyvo::rt::testing::values_with_edges<T>(
                static_cast<size_t>(n_sv) * nf, rng, -1.5, 1.5, every);
            const std::vector<T> X = zyvo::rt::testing::values_with_edges<T>(
                static_cast<size_t>(rows) * nf, rng, -1.5, 1.5, every);
            std::vector<T> block(static_cast<size_t>(rows) * n_sv + 1, T(-9));
            zyvo::rt::impl::compute_kernel_rows(m, zyvo::rt::impl::tile_support_vectors(m),
                                                X.data(), rows, block.data());
            ASSERT_EQ(block.back(), T(-9));  // nothing written past rows x n_sv
            std::vector<T> one(static_cast<size_t>(n_sv));
            for (int r = 0; r < rows; ++r) {
              zyvo::rt::impl::compute_kernel_row(m, X.data() + r * nf, one);
              for (int s = 0; s < n_sv; ++s) {
                ASSERT_TRUE(zyvo::rt::testing::same_bits_or_nan(block[r * n_sv + s], one[s]))
                    << "kernel " << static_cast<int>(kernel) << " gamma " << gamma << " rows "
                    << rows << " n_sv " << n_sv << " nf " << nf << " at " << r << ", " << s << ": "
                    << block[r * n_sv + s] << " vs " << one[s];
              }
            }
          }
        }
      }
    }
  }
}

// A batch of 150 rows (more than two blocks of kernel rows) gives every row the bits it gets
// alone, on the kernel path and on the probability path.
TYPED_TEST(SvmDecisionTest, ABatchGivesEachRowItsOwnBits) {
  using T = TypeParam;
  constexpr int n_sv = 10, nf = 6, rows = 150;
  SVMModelT<T> m;
  m.kind = SVMKind::KERNEL;
  m.kernel = KernelType::RBF;
  m.gamma = 0.4;
  m.n_sv = n_sv;
  m.n_features = nf;
  for (int i = 0; i < n_sv * nf; ++i)
    m.support_vectors.push_back(static_cast<T>(std::sin(0.9 * i)));
  for (int i = 0; i < 2 * n_sv; ++i) m.dual_coef.push_back(static_cast<T>(std::cos(1.7 * i)));
  m.intercept = {T(0.1), T(-0.2), T(0.3)};
  std::vector<T> X(rows * nf);
  for (size_t i = 0; i < X.size(); ++i) X[i] = static_cast<T>(std::cos(0.37 * i));
  for (const bool probabilities : {false, true}) {
    if (probabilities) {
      m.n_support = {3, 3, 4};
      m.prob_a = {T(-1.2), T(-0.8), T(-1.5)};
      m.prob_b = {T(0.1), T(0.0), T(-0.2)};
      m.n_outputs = 3;
    } else {
      m.n_outputs = 2;
    }
    const auto tiles = zyvo::rt::impl::tile_support_vectors(m);
    const int cols = m.n_outputs;
    std::vector<T> batch(rows * cols), one(cols);
    zyvo::rt::impl::svm_compute(m, tiles, X.data(), rows, batch.data());
    for (int r = 0; r < rows; ++r) {
      zyvo::rt::impl::svm_compute(m, tiles, X.data() + r * nf, 1, one.data());
      for (int c = 0; c < cols; ++c) {
        EXPECT_EQ(batch[r * cols + c], one[c]) << "probabilities " << probabilities << " row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace svm_decision_test
