// SVM decision values: the AVX2 kernel rows and dual sums of svm_compute against a plain scalar
// loop over the same model (RBF and linear kernels, 1,000 support vectors), in float and double.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "runtime/models/svm/svm_decision.h"

namespace {

namespace impl = zyvo::rt::impl;

constexpr int kSupportVectors = 1000;

template <typename T>
impl::SVMModelT<T> model(impl::KernelType kernel, int n_features) {
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> value(-1, 1);
  impl::SVMModelT<T> m;
  m.kind = impl::SVMKind::KERNEL;
  m.kernel = kernel;
  m.gamma = 0.1;
  m.n_sv = kSupportVectors;
  m.n_features = n_features;
  m.n_outputs = 1;
  m.intercept = {T(0.5)};
  for (int i = 0; i < kSupportVectors * n_features; ++i) {
    m.support_vectors.push_back(static_cast<T>(value(rng)));
  }
  for (int i = 0; i < kSupportVectors; ++i) m.dual_coef.push_back(static_cast<T>(value(rng)));
  return m;
}

// The plain loop: in-order scalar sums, one kernel value at a time.
template <typename T>
void scalar_decisions(const impl::SVMModelT<T>& m, const T* X, int rows, T* out) {
  const int nf = m.n_features;
  const T gamma = static_cast<T>(m.gamma);
  for (int r = 0; r < rows; ++r) {
    const T* x = X + static_cast<size_t>(r) * nf;
    T sum = T(0);
    for (int s = 0; s < m.n_sv; ++s) {
      const T* sv = m.support_vectors.data() + static_cast<size_t>(s) * nf;
      const T k = m.kernel == impl::KernelType::RBF
                      ? std::exp(-(gamma * impl::reference::squared_distance(x, sv, nf)))
                      : impl::reference::dot_product(x, sv, nf);
      sum += m.dual_coef[s] * k;
    }
    out[r] = m.intercept[0] + sum;
  }
}

template <typename T, bool kScalar>
void BM_SvmDecision(benchmark::State& state) {
  const auto kernel = static_cast<impl::KernelType>(state.range(0));
  const int nf = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  const impl::SVMModelT<T> m = model<T>(kernel, nf);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<T> X(static_cast<size_t>(rows) * nf);
  for (T& x : X) x = static_cast<T>(value(rng));
  std::vector<T> out(static_cast<size_t>(rows));
  for (auto _ : state) {
    if constexpr (kScalar) {
      scalar_decisions(m, X.data(), rows, out.data());
    } else {
      impl::svm_compute(m, X.data(), rows, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

void decision_args(benchmark::internal::Benchmark* b) {
  for (const int kernel :
       {static_cast<int>(impl::KernelType::RBF), static_cast<int>(impl::KernelType::LINEAR)}) {
    for (const int nf : {8, 32, 100}) {
      for (const int rows : {1, 256}) b->Args({kernel, nf, rows});
    }
  }
  b->ArgNames({"kernel", "features", "rows"});
}

BENCHMARK(BM_SvmDecision<float, false>)->Apply(decision_args);
BENCHMARK(BM_SvmDecision<float, true>)->Apply(decision_args);
BENCHMARK(BM_SvmDecision<double, false>)->Apply(decision_args);
BENCHMARK(BM_SvmDecision<double, true>)->Apply(decision_args);

}  // namespace
