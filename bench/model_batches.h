// Batches of every size through the public model API, for the per-family benchmarks: a model
// message built in C++ is loaded with one thread (n_threads 1) and each iteration predicts the next
// batch of rows from a pool of 100,000 generated rows through zyvo::rt::Model::predict, so that a
// small batch meets fresh rows as a server's do. The counter "s_per_row" is the time per row; the
// batch sizes are 1, 16, 256, 10,000 and 100,000 rows. Header-only; used by the *_bench.cc files.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/model_types.h"
#include "runtime/core/tensor.h"

namespace zyvo_bench {

inline constexpr int kPoolRows = 100000;

// The five batch sizes, as the benchmark's argument.
inline void batch_sizes(benchmark::internal::Benchmark* b) {
  for (int rows : {1, 16, 256, 10000, 100000}) b->Arg(rows);
  b->Unit(benchmark::kMicrosecond);
}

// A dense tensor value of the given shape: float32_data, or float64_data when `doubles`.
inline void set_values(zyvo::TensorValue* value, const std::vector<int64_t>& shape,
                       const std::vector<double>& values, bool doubles) {
  zyvo::Tensor* tensor = value->mutable_tensor();
  tensor->mutable_type()->set_dtype(doubles ? zyvo::FLOAT64 : zyvo::FLOAT32);
  for (int64_t d : shape) tensor->mutable_type()->add_shape(d);
  if (doubles) {
    for (double v : values) tensor->mutable_float64_data()->add_values(v);
  } else {
    for (double v : values) tensor->mutable_float32_data()->add_values(static_cast<float>(v));
  }
}

// The graph input "x" (FLOAT32 [-1, features]), and outputs of the given names and types.
inline void declare_io(zyvo::ZYVOModel& model, int features,
                       const std::vector<std::pair<std::string, zyvo::DataType>>& outputs) {
  auto* input = model.add_inputs();
  input->set_name("x");
  input->mutable_type()->set_dtype(zyvo::FLOAT32);
  input->mutable_type()->add_shape(-1);
  input->mutable_type()->add_shape(features);
  for (const auto& [name, type] : outputs) {
    auto* output = model.add_outputs();
    output->set_name(name);
    output->mutable_type()->set_dtype(type);
  }
}

// Loads `message` on one thread; ends the program when it does not load.
inline std::unique_ptr<zyvo::rt::Model> load_model(const zyvo::ZYVOModel& message) {
  const std::string bytes = message.SerializeAsString();
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  if (!loaded.ok()) {
    std::fprintf(stderr, "model does not load: %s\n", loaded.message().c_str());
    std::exit(1);
  }
  return std::move(loaded).value();
}

// kPoolRows rows of `features` values drawn uniformly from [low, high] (seed 7), cut into
// consecutive FLOAT32 inputs "x" of `rows` rows each. Made once per argument list and kept, so
// that the benchmark library's repeated runs do not make them again.
inline const std::vector<zyvo::rt::TensorMap>& input_batches(int rows, int features, double low,
                                                             double high) {
  static std::map<std::tuple<int, int, double, double>, std::vector<zyvo::rt::TensorMap>> made;
  auto [slot, fresh] = made.try_emplace({rows, features, low, high});
  if (!fresh) return slot->second;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(static_cast<float>(low), static_cast<float>(high));
  std::vector<zyvo::rt::TensorMap>& batches = slot->second;
  batches.resize(static_cast<size_t>(kPoolRows / rows));
  for (zyvo::rt::TensorMap& batch : batches) {
    std::vector<float> x(static_cast<size_t>(rows) * features);
    for (float& v : x) v = value(rng);
    batch["x"] = zyvo::rt::Tensor::from_floats(rows, features, std::move(x));
  }
  return batches;
}

// Predicts batches of state.range(0) rows with `model` until the benchmark has its time.
inline void run_batches(benchmark::State& state, const zyvo::rt::Model& model, int features,
                        double low = -1.0, double high = 1.0) {
  const int rows = static_cast<int>(state.range(0));
  const std::vector<zyvo::rt::TensorMap>& batches = input_batches(rows, features, low, high);
  size_t next = 0;
  for (auto _ : state) {
    auto result = model.predict(batches[next], {});
    if (!result.ok()) {
      state.SkipWithError(result.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result.value());
    next = next + 1 == batches.size() ? 0 : next + 1;
  }
  state.counters["s_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * rows,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `count` values uniform in [lo, hi), the same for every run.
inline std::vector<double> uniform_values(size_t count, double lo, double hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> out(count);
  for (double& v : out) v = value(rng);
  return out;
}

// One FLOAT32 input "x" of `cols` columns and the named outputs (shape [-1, width]), all wired to
// the single node the caller fills in.
inline zyvo::Node* single_node_model(zyvo::ZYVOModel& model, int cols,
                                     const std::vector<std::pair<std::string, int>>& outputs) {
  declare_io(model, cols, {});
  zyvo::Node* node = model.add_nodes();
  node->set_name("model");
  node->add_inputs()->mutable_name()->set_value("x");
  for (const auto& [name, width] : outputs) {
    auto* output = model.add_outputs();
    output->set_name(name);
    output->mutable_type()->add_shape(-1);
    output->mutable_type()->add_shape(width);
    node->add_outputs()->set_name(name);
  }
  return node;
}

// Registers `name`/float and `name`/double over every batch size, for a model of `cols` input
// columns that `build` (bool f64 -> ZYVOModel) makes; each model is built and loaded the first
// time one of its benchmarks runs. Call it from a namespace-scope initialiser.
template <class Build>
bool register_model_batches(const std::string& name, int cols, Build build) {
  for (const bool f64 : {false, true}) {
    auto model = std::make_shared<std::unique_ptr<zyvo::rt::Model>>();
    benchmark::RegisterBenchmark((name + (f64 ? "/double" : "/float")).c_str(),
                                 [model, build, f64, cols](benchmark::State& state) {
                                   if (!*model) *model = load_model(build(f64));
                                   run_batches(state, **model, cols);
                                 })
        ->Apply(batch_sizes);
  }
  return true;
}

}  // namespace zyvo_bench
