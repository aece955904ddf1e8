// Naive Bayes: a Gaussian model of 10 classes over 100 features predicted through
// zyvo::rt::Model at every batch size; the Gaussian joint log-likelihoods, the AVX2 kernel (rows in
// the lanes, and classes in the lanes for the rows that do not fill a block) against its in-order
// scalar twin, in float and double, for a few class, feature and row counts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench/model_batches.h"
#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

namespace {

namespace impl = zyvo::rt::impl;

// The builder sizes the parameters by these counts, and the registration passes the feature count
// on as the width of the generated batches, so the rows fit the model's input.
constexpr int kModelClasses = 10;
constexpr int kModelFeatures = 100;

// `f64` picks only the storage of the priors, means and variances; the input "x" is declared
// FLOAT32 either way.
zyvo::ZYVOModel gaussian_nb_model(bool f64) {
  constexpr int C = kModelClasses, F = kModelFeatures;
  zyvo::ZYVOModel model;
  zyvo::Node* node = zyvo_bench::single_node_model(model, F, {{"label", 1}, {"probabilities", C}});
  zyvo::NaiveBayes* nb = node->mutable_naive_bayes();
  // Equal priors: each of the 10 entries is log(0.1), about -2.303.
  zyvo_bench::set_values(nb->mutable_class_log_priors(), {C},
                         std::vector<double>(C, std::log(1.0 / C)), f64);
  zyvo_bench::set_values(nb->mutable_gaussian()->mutable_means(), {C, F},
                         zyvo_bench::uniform_values(size_t{C} * F, -1.0, 1.0, 6), f64);
  // Drawn from 0.5 upwards, as a Gaussian's variance must be positive. The seed differs from that
  // of the means, so the two tables do not follow the same sequence.
  zyvo_bench::set_values(nb->mutable_gaussian()->mutable_variances(), {C, F},
                         zyvo_bench::uniform_values(size_t{C} * F, 0.5, 2.0, 7), f64);
  return model;
}

// The bool exists so that its initialiser runs the registration before main; the model itself is
// built when one of its benchmarks first runs.
const bool gaussian_nb_batches = zyvo_bench::register_model_batches(
    "Model/gaussian_nb_10x100", kModelFeatures, gaussian_nb_model);

// `kScalar` picks the in-order twin. The fixed seed and the same order of draws give both kernels
// identical data for the same T and arguments.
template <typename T, bool kScalar>
void BM_GaussianLogLikelihoods(benchmark::State& state) {
  const int C = static_cast<int>(state.range(0));
  const int F = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> value(-2, 2), spread(0.1, 3);
  std::vector<T> means(static_cast<size_t>(C) * F), variances(means.size()),
      log_terms(means.size());
  for (size_t i = 0; i < means.size(); ++i) {
    means[i] = static_cast<T>(value(rng));
    variances[i] = static_cast<T>(spread(rng));
    // The log of 2 pi times the variance, worked out in T for each class and feature ahead of the
    // timed loop; a variance of 1 gives about 1.838.
    log_terms[i] = std::log(static_cast<T>(6.283185307179586) * variances[i]);
  }
  std::vector<T> X(static_cast<size_t>(rows) * F);
  for (T& x : X) x = static_cast<T>(value(rng));
  std::vector<T> jll(static_cast<size_t>(rows) * C);
  // Only the vector kernel reads this second layout of the parameters. It is made before the loop,
  // so its cost is not in the measured time.
  const std::vector<T> class_lanes =
      impl::gaussian_class_lanes(means.data(), variances.data(), log_terms.data(), C, F);
  // Scratch for the vector kernel, F values for each row of a block, allocated once and reused by
  // every iteration.
  std::vector<T> columns(static_cast<size_t>(F) * impl::kGaussianBlockRows<T>);
  for (auto _ : state) {
    if constexpr (kScalar) {
      impl::reference::gaussian_log_likelihoods(X.data(), rows, F, C, means.data(),
                                                variances.data(), log_terms.data(), jll.data());
    } else {
      impl::gaussian_log_likelihoods(X.data(), rows, F, C, means.data(), variances.data(),
                                     log_terms.data(), class_lanes.data(), jll.data(),
                                     columns.data());
    }
    benchmark::DoNotOptimize(jll.data());
  }
  // An item is a row, so the rate compares across row counts but still falls as classes or
  // features grow.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

void gaussian_args(benchmark::internal::Benchmark* b) {
  for (const int C : {2, 10}) {
    for (const int F : {4, 30, 100}) {
      // 2 class counts x 3 feature counts x 4 row counts make 24 cases for each instantiation.
      for (const int rows : {1, 3, 8, 1024}) b->Args({C, F, rows});
    }
  }
  b->ArgNames({"classes", "features", "rows"});
}

BENCHMARK(BM_GaussianLogLikelihoods<float, false>)->Apply(gaussian_args);
BENCHMARK(BM_GaussianLogLikelihoods<float, true>)->Apply(gaussian_args);
BENCHMARK(BM_GaussianLogLikelihoods<double, false>)->Apply(gaussian_args);
BENCHMARK(BM_GaussianLogLikelihoods<double, true>)->Apply(gaussian_args);

}  // namespace
