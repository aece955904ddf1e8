// The local outlier factor's load: a model file of 65,000 reference samples of one feature, in
// single and in double precision, loaded through the public API on one core and on the model's
// threads (the tables are all of the load's time). Then the tables alone over reference sets
// of other shapes, metrics and neighbour counts, with the time per step of the work the loader
// charges for them (lof_precompute_steps), which sets the load's work bound.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/models/anomaly/anomaly_node.h"

namespace {

namespace impl = zyvo::rt::impl;

std::vector<double> random_rows(int64_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value(0, 1);
  std::vector<double> out(static_cast<size_t>(count));
  for (double& v : out) v = value(rng);
  return out;
}

std::string lof_file(int samples, int features, bool doubles) {
  zyvo::ZYVOModel model;
  auto* in = model.add_inputs();
  in->set_name("x");
  in->mutable_type()->set_dtype(zyvo::FLOAT32);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(features);
  model.add_outputs()->set_name("score");
  auto* node = model.add_nodes();
  node->set_name("lof");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("score");
  auto* lof = node->mutable_anomaly_detection()->mutable_local_outlier_factor();
  lof->set_n_neighbors(20);
  lof->set_metric("minkowski");
  auto* tensor = lof->mutable_reference_samples()->mutable_tensor();
  tensor->mutable_type()->set_dtype(doubles ? zyvo::FLOAT64 : zyvo::FLOAT32);
  tensor->mutable_type()->add_shape(samples);
  tensor->mutable_type()->add_shape(features);
  for (const double v : random_rows(int64_t{samples} * features, 7)) {
    if (doubles) {
      tensor->mutable_float64_data()->add_values(v);
    } else {
      tensor->mutable_float32_data()->add_values(static_cast<float>(v));
    }
  }
  return model.SerializeAsString();
}

// Arguments: 1 for double precision, then the model's threads (1: one core).
void BM_LofModelLoad(benchmark::State& state) {
  const std::string bytes = lof_file(65000, 1, state.range(0) != 0);
  zyvo::rt::LoadOptions options;
  options.n_threads = static_cast<int>(state.range(1));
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
    ->ArgNames({"f64", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Arguments: samples, features, the Minkowski exponent (0 standing for infinity), neighbours.
void BM_LofTables(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int features = static_cast<int>(state.range(1));
  const double p = state.range(2) == 0 ? INFINITY : static_cast<double>(state.range(2));
  const int k = static_cast<int>(state.range(3));
  const std::vector<double> reference = random_rows(int64_t{samples} * features, 5);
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
    ->ArgNames({"n", "d", "p", "k"})
    ->Args({20000, 1, 2, 20})
    ->Args({20000, 10, 2, 20})
    ->Args({10000, 64, 2, 20})
    ->Args({20000, 1, 1, 20})
    ->Args({20000, 10, 1, 20})
    ->Args({20000, 10, 0, 20})
    ->Args({4000, 10, 3, 20})
    ->Args({20000, 1, 2, 2000})
    ->Args({8000, 1, 2, 7999})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
