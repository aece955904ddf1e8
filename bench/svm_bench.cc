// SVM decision values: a binary RBF SVC with Platt scaling (1,000 support vectors over 20
// features) predicted through zyvo::rt::Model at every batch size; the kernel rows of a block of
// rows (tiled sums, vector exponentials) against one row at a time; the vector exponential
// against std::exp; and svm_compute against a plain scalar loop over the same model (RBF and
// linear kernels, 1,000 support vectors), in float and double.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/model_batches.h"
#include "runtime/models/common/vector_exp.h"
#include "runtime/models/svm/svm_decision.h"

namespace {

namespace impl = zyvo::rt::impl;

// Sizes the Model/rbf_svc model, the models of model() and the kernel rows of BM_KernelRows, whose
// buffers hold this many values per input row.
constexpr int kSupportVectors = 1000;
constexpr int kModelFeatures = 20;

zyvo::ZYVOModel rbf_svc_model(bool f64) {
  zyvo::ZYVOModel model;
  zyvo::Node* node =
      zyvo_bench::single_node_model(model, kModelFeatures, {{"label", 1}, {"probabilities", 2}});
  zyvo::KernelSVM* kernel = node->mutable_svm()->mutable_kernel();
  kernel->set_kernel_type(zyvo::KernelSVM::RBF);
  // 1 / 20 = 0.05, one over the feature count.
  kernel->mutable_gamma()->set_double_value(1.0 / kModelFeatures);
  zyvo_bench::set_values(
      kernel->mutable_support_vectors(), {kSupportVectors, kModelFeatures},
      zyvo_bench::uniform_values(size_t{kSupportVectors} * kModelFeatures, -1.0, 1.0, 3), f64);
  // Two classes need one decision function, hence a single row with one coefficient per support
  // vector, and a single intercept below.
  zyvo_bench::set_values(kernel->mutable_dual_coefficients(), {1, kSupportVectors},
                         zyvo_bench::uniform_values(kSupportVectors, -1.0, 1.0, 4), f64);
  zyvo_bench::set_values(kernel->mutable_intercept(), {1}, {0.1}, f64);
  // Support vectors per class, 500 and 500; the two counts must add up to kSupportVectors, so an
  // odd total would lose one to the integer division.
  kernel->add_n_support(kSupportVectors / 2);
  kernel->add_n_support(kSupportVectors / 2);
  // Platt's formula is 1 / (1 + exp(A * f + B)) for a decision value f. With A = -1.5 and B =
  // 0.05, f = 0 gives 1 / (1 + 1.051), about 0.488, and the negative A makes the probability rise
  // with f.
  zyvo_bench::set_values(kernel->mutable_prob_a(), {1}, {-1.5}, f64);
  zyvo_bench::set_values(kernel->mutable_prob_b(), {1}, {0.05}, f64);
  return model;
}

// The variable is there for its initializer, which registers the benchmarks during static
// initialization, as the BENCHMARK macros below do for theirs.
const bool rbf_svc_batches =
    zyvo_bench::register_model_batches("Model/rbf_svc_1000x20", kModelFeatures, rbf_svc_model);

// Builds the in-memory model directly, without a model file. Values are drawn as double from a
// fixed seed and then cast, so the float and double models hold the same numbers up to rounding,
// and two calls with the same arguments give identical models.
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
  // Row by row, n_features values per support vector, the layout scalar_decisions walks. These
  // draws come before the coefficients from the same generator, so changing n_features changes the
  // coefficients too.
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
  // Cast once to T so that the float version computes in float; multiplying by the double m.gamma
  // would promote the exponent to double and time different arithmetic.
  const T gamma = static_cast<T>(m.gamma);
  for (int r = 0; r < rows; ++r) {
    // The cast widens the row offset to size_t before the multiplication, which could otherwise
    // overflow int on large inputs.
    const T* x = X + static_cast<size_t>(r) * nf;
    T sum = T(0);
    for (int s = 0; s < m.n_sv; ++s) {
      const T* sv = m.support_vectors.data() + static_cast<size_t>(s) * nf;
      // Any kernel other than RBF falls to the dot product, so this loop suits just the two
      // kernels decision_args passes. For RBF, gamma 0.1 and a squared distance of 5 give
      // exp(-0.5), about 0.607.
      const T k = m.kernel == impl::KernelType::RBF
                      ? std::exp(-(gamma * impl::reference::squared_distance(x, sv, nf)))
                      : impl::reference::dot_product(x, sv, nf);
      sum += m.dual_coef[s] * k;
    }
    out[r] = m.intercept[0] + sum;
  }
}

// kScalar is a template parameter so that the choice of loop is made at compile time and adds no
// branch to the timed code. Both variants use the same seeds and so get the same model and rows.
template <typename T, bool kScalar>
void BM_SvmDecision(benchmark::State& state) {
  // Benchmark arguments are integers, so the kernel travels as the enum's value; this cast undoes
  // the one in decision_args.
  const auto kernel = static_cast<impl::KernelType>(state.range(0));
  const int nf = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  const impl::SVMModelT<T> m = model<T>(kernel, nf);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<T> X(static_cast<size_t>(rows) * nf);
  for (T& x : X) x = static_cast<T>(value(rng));
  std::vector<T> out(static_cast<size_t>(rows));
  // Tiled ahead of the loop, so the timing covers the decisions and not the preparation of the
  // support vectors.
  const impl::SupportVectorTiles<T> tiles = impl::tile_support_vectors(m);
  for (auto _ : state) {
    if constexpr (kScalar) {
      scalar_decisions(m, X.data(), rows, out.data());
    } else {
      impl::svm_compute(m, tiles, X.data(), rows, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// The kernel rows of a block of rows at once, or one row at a time (one support vector at a time,
// std::exp), over the support vectors of model().
template <typename T, bool kOneRow>
void BM_KernelRows(benchmark::State& state) {
  const auto kernel = static_cast<impl::KernelType>(state.range(0));
  const int nf = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  const impl::SVMModelT<T> m = model<T>(kernel, nf);
  const impl::SupportVectorTiles<T> tiles = impl::tile_support_vectors(m);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<T> X(static_cast<size_t>(rows) * nf);
  for (T& x : X) x = static_cast<T>(value(rng));
  // K holds one row of 1,000 kernel values per input row, 64,000 values for 64 rows; row is the
  // scratch that the one-row variant fills and copies from.
  std::vector<T> K(static_cast<size_t>(rows) * kSupportVectors), row(kSupportVectors);
  for (auto _ : state) {
    if constexpr (kOneRow) {
      for (int r = 0; r < rows; ++r) {
        impl::compute_kernel_row(m, X.data() + static_cast<size_t>(r) * nf, row);
        // Puts row r where the block variant would leave it, so both end with a full K. The copy
        // is part of the one-row time.
        std::copy(row.begin(), row.end(), K.begin() + static_cast<size_t>(r) * kSupportVectors);
      }
    } else {
      impl::compute_kernel_rows(m, tiles, X.data(), rows, K.data());
    }
    benchmark::DoNotOptimize(K.data());
  }
  // Items are kernel values, so 64 rows count as 64,000 items per iteration, whereas
  // BM_SvmDecision counts rows.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows * kSupportVectors);
}

// The order kernel, features, rows must match range(0), range(1) and range(2) in BM_KernelRows.
// The loops register 2 * 3 * 2 = 12 cases per instantiation.
void kernel_row_args(benchmark::internal::Benchmark* b) {
  for (const int kernel :
       {static_cast<int>(impl::KernelType::RBF), static_cast<int>(impl::KernelType::LINEAR)}) {
    for (const int nf : {4, 20, 100}) {
      for (const int rows : {1, 64}) b->Args({kernel, nf, rows});
    }
  }
  b->ArgNames({"kernel", "features", "rows"});
}

// e^x of 1,024 arguments in [-20, 0] (the RBF range), vector kernel or std::exp.
template <typename T, bool kScalar>
void BM_Exp(benchmark::State& state) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> value(-20.0, 0.0);
  std::vector<T> args(1024), values(args.size());
  for (T& a : args) a = static_cast<T>(value(rng));
  for (auto _ : state) {
    // The exponentials overwrite their input, so the arguments are restored before each pass.
    // Without this the second pass would take e^x of results in (0, 1] and leave the intended
    // range. The copy is timed in both variants.
    std::copy(args.begin(), args.end(), values.begin());
    if constexpr (kScalar) {
      impl::reference::exp_in_place(values.data(), values.size());
    } else {
      impl::exp_in_place(values.data(), values.size());
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * args.size());
}

// Same argument order as kernel_row_args, read back by BM_SvmDecision; 2 kernels, 3 widths and 2
// row counts make 12 cases.
void decision_args(benchmark::internal::Benchmark* b) {
  for (const int kernel :
       {static_cast<int>(impl::KernelType::RBF), static_cast<int>(impl::KernelType::LINEAR)}) {
    for (const int nf : {8, 32, 100}) {
      for (const int rows : {1, 256}) b->Args({kernel, nf, rows});
    }
  }
  b->ArgNames({"kernel", "features", "rows"});
}

// The second template argument picks the baseline when true: one row at a time here, std::exp for
// BM_Exp, the scalar loop for BM_SvmDecision.
BENCHMARK(BM_KernelRows<float, false>)->Apply(kernel_row_args);
BENCHMARK(BM_KernelRows<float, true>)->Apply(kernel_row_args);
BENCHMARK(BM_KernelRows<double, false>)->Apply(kernel_row_args);
BENCHMARK(BM_KernelRows<double, true>)->Apply(kernel_row_args);
BENCHMARK(BM_Exp<float, false>);
BENCHMARK(BM_Exp<float, true>);
BENCHMARK(BM_Exp<double, false>);
BENCHMARK(BM_Exp<double, true>);
BENCHMARK(BM_SvmDecision<float, false>)->Apply(decision_args);
BENCHMARK(BM_SvmDecision<float, true>)->Apply(decision_args);
BENCHMARK(BM_SvmDecision<double, false>)->Apply(decision_args);
BENCHMARK(BM_SvmDecision<double, true>)->Apply(decision_args);

}  // namespace
