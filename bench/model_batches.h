// Whole-model batch benchmarks: model files built as ZYVOModel messages, loaded through
// zyvo::rt::Model with one thread, and predicted over batches of 1 to 100,000 rows, so that the
// cost per row of every batch size can be compared (the "per_row" counter). Header-only; used
// by the family benchmarks of bench/.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/tensor.h"

namespace zyvo::bench {

// The batch sizes every family is measured at.
inline constexpr int kBatchRows[] = {1, 16, 256, 10000, 100000};

// `count` values uniform in [lo, hi), the same for every run.
inline std::vector<double> uniform_values(size_t count, double lo, double hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> out(count);
  for (double& v : out) v = value(rng);
  return out;
}

// Fills `value` with an inline dense tensor of the given shape (one dimension when rows < 0) and
// element type (FLOAT32 or FLOAT64).
inline void set_tensor(zyvo::TensorValue* value, bool f64, int64_t rows, int64_t cols,
                       const std::vector<double>& values) {
  zyvo::Tensor* tensor = value->mutable_tensor();
  tensor->mutable_type()->set_dtype(f64 ? zyvo::FLOAT64 : zyvo::FLOAT32);
  if (rows >= 0) tensor->mutable_type()->add_shape(rows);
  tensor->mutable_type()->add_shape(cols);
  for (const double v : values) {
    if (f64) {
      tensor->mutable_float64_data()->add_values(v);
    } else {
      tensor->mutable_float32_data()->add_values(static_cast<float>(v));
    }
  }
}

// One FLOAT32 input "x" of `cols` columns and the named outputs (shape [-1, width]), all wired to
// the single node the caller fills in.
inline zyvo::Node* single_node_model(zyvo::ZYVOModel& model, int cols,
                                     const std::vector<std::pair<std::string, int>>& outputs) {
  auto* input = model.add_inputs();
  input->set_name("x");
  input->mutable_type()->set_dtype(zyvo::FLOAT32);
  input->mutable_type()->add_shape(-1);
  input->mutable_type()->add_shape(cols);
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

// The model loaded with one thread and no verification or warm-up; exits on a load failure.
inline std::unique_ptr<zyvo::rt::Model> load_model(const zyvo::ZYVOModel& model) {
  const std::string bytes = model.SerializeAsString();
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  options.run_verification = false;
  options.run_warmup = false;
  auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  if (!loaded.ok()) {
    std::cerr << "model does not load: " << loaded.message() << "\n";
    std::exit(1);
  }
  return std::move(loaded).value();
}

// Predicts `rows` rows of `cols` uniform values in [-1, 1) per iteration through `model`; reports
// rows per second and the time per row ("per_row").
inline void predict_batches(benchmark::State& state, const zyvo::rt::Model& model, int rows,
                            int cols) {
  const std::vector<double> values =
      uniform_values(static_cast<size_t>(rows) * cols, -1.0, 1.0, 11);
  zyvo::rt::TensorMap inputs;
  inputs["x"] =
      zyvo::rt::Tensor::from_floats(rows, cols, std::vector<float>(values.begin(), values.end()));
  const std::vector<std::string> all_outputs;
  for (auto _ : state) {
    auto result = model.predict(inputs, all_outputs);
    if (!result.ok()) {
      state.SkipWithError(result.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Registers `name` over every batch size of kBatchRows, in float and in double, for a model of
// `cols` input columns that `build` (bool f64 -> ZYVOModel) makes; each model is built and loaded
// the first time one of its benchmarks runs. Call it from a namespace-scope initialiser.
template <class Build>
bool register_model_batches(const std::string& name, int cols, Build build) {
  for (const bool f64 : {false, true}) {
    auto model = std::make_shared<std::unique_ptr<zyvo::rt::Model>>();
    for (const int rows : kBatchRows) {
      benchmark::RegisterBenchmark(
          (name + (f64 ? "/double" : "/float") + "/rows:" + std::to_string(rows)).c_str(),
          [model, build, f64, rows, cols](benchmark::State& state) {
            if (!*model) *model = load_model(build(f64));
            predict_batches(state, **model, rows, cols);
          })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}

}  // namespace zyvo::bench
