// The local outlier factor's load: model files of reference samples (normal values, 20
// neighbours) loaded through the public API on one core and on the model's threads (the tables
// are all of the load's time): 65,000 samples of one feature in single and double precision, and
// scikit-learn's real sizes, 100,000 x 10 doubles (Euclidean) and 20,000 x 10 with p = 3. Then
// the tables alone over reference sets of other shapes, metrics and neighbour counts, with the
// time per step of the work the loader charges for them (lof_precompute_steps and what the
// search counts as it runs), which sets the load's work bound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "support/lof_models.h"

namespace {

namespace impl = zyvo::rt::impl;

// Normal values times `scale`: 2^-1060 makes them denormal, as a hostile file may.
std::vector<double> random_rows(int64_t count, unsigned seed, double scale = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value(0, 1);
  std::vector<double> out(static_cast<size_t>(count));
  for (double& v : out) v = value(rng) * scale;
  return out;
}

// Arguments: samples, features, 1 for double precision, the Minkowski exponent in hundredths
// (0: Euclidean), the model's threads (1: one core), 1 for denormal values.
void BM_LofModelLoad(benchmark::State& state) {
  const std::string bytes = zyvo::rt::testing::lof_model_file(
      static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), "minkowski",
      static_cast<double>(state.range(3)) / 100, state.range(2) != 0, 0,
      state.range(5) != 0 ? std::ldexp(1.0, -1060) : 1.0);
  zyvo::rt::LoadOptions options;
  options.n_threads = static_cast<int>(state.range(4));
  options.run_verification = false;
  options.run_warmup = false;
  for (auto _ : state) {
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    if (!loaded.ok()) state.SkipWithError(loaded.message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LofModelLoad)
    ->ArgNames({"n", "d", "f64", "p100", "threads", "denormal"})
    ->Args({65000, 1, 0, 0, 1, 0})
    ->Args({65000, 1, 1, 0, 1, 0})
    ->Args({65000, 1, 0, 0, 8, 0})
    ->Args({65000, 1, 1, 0, 8, 0})
    ->Args({100000, 10, 1, 0, 1, 0})
    ->Args({100000, 10, 1, 0, 8, 0})
    ->Args({20000, 10, 1, 300, 1, 0})
    ->Args({20000, 10, 1, 300, 8, 0})
    ->Args({11500, 10, 1, 50, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Arguments: samples, features, the Minkowski exponent in hundredths (0 standing for infinity),
// neighbours, and the values' scale: 0 for normal values, 1 for denormal ones, 2 for values near
// 2^-20, whose high powers are denormal.
void BM_LofTables(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int features = static_cast<int>(state.range(1));
  const double p = state.range(2) == 0 ? INFINITY : static_cast<double>(state.range(2)) / 100;
  const int k = static_cast<int>(state.range(3));
  const double scale = std::ldexp(1.0, state.range(4) == 1 ? -1060 : state.range(4) == 2 ? -20 : 0);
  const std::vector<double> reference = random_rows(int64_t{samples} * features, 5, scale);
  uint64_t selections = 0;
  for (auto _ : state) {
    auto node = impl::make_local_outlier_factor_node(reference, samples, features, k, "minkowski",
                                                     p, 0.0, {}, nullptr, UINT64_MAX, &selections);
    benchmark::DoNotOptimize(node);
  }
  const double steps = static_cast<double>(impl::lof_precompute_steps(samples, features, k, p)) +
                       static_cast<double>(selections) / static_cast<double>(state.iterations());
  state.counters["ns_per_step"] = benchmark::Counter(
      steps * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LofTables)
    ->ArgNames({"n", "d", "p100", "k", "denormal"})
    ->Args({20000, 1, 200, 20, 0})
    ->Args({20000, 10, 200, 20, 0})
    ->Args({10000, 64, 200, 20, 0})
    ->Args({20000, 1, 100, 20, 0})
    ->Args({20000, 10, 100, 20, 0})
    ->Args({20000, 10, 0, 20, 0})
    ->Args({4000, 10, 300, 20, 0})
    ->Args({20000, 10, 300, 20, 0})
    ->Args({20000, 1, 200, 2000, 0})
    ->Args({8000, 1, 200, 7999, 0})
    ->Args({4000, 10, 200, 20, 1})
    ->Args({4000, 10, 100, 20, 1})
    ->Args({4000, 10, 0, 20, 1})
    ->Args({4000, 10, 300, 20, 1})
    ->Args({2000, 10, 50, 20, 0})
    ->Args({2000, 10, 50, 20, 1})
    ->Args({2000, 10, 150, 20, 1})
    ->Args({2000, 10, 6400, 20, 0})
    ->Args({2000, 10, 6400, 20, 1})
    ->Args({2000, 10, 6400, 20, 2})
    ->Args({2000, 10, 300, 20, 2})
    ->Args({2000, 10, 10000, 20, 0})
    ->Args({2000, 10, 10000, 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
