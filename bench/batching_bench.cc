// What merging requests saves and costs on the load test's forest (bench/load/run.sh: 300 complete
// trees of depth 6 over 50 features, grpc_load's seed), loaded as the server loads it: the model
// call for B one-row requests merged (per call and per row), and the batcher's merge of B one-row
// inputs and split of the [B, 1] output. Every row is the load test's one row, as in the load test.
// bench/README.md has a run and its results.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "server/serving/batcher.h"
#include "support/random_forest.h"

namespace {

using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr int kFeatures = 50;

// The load test's request row (grpc_load's values).
std::vector<float> request_row() {
  std::vector<float> row(kFeatures);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i % 17) / 8.0f - 1.0f;
  return row;
}

const zyvo::rt::Model& forest() {
  static const std::unique_ptr<zyvo::rt::Model> model = [] {
    const std::string bytes =
        zyvo::rt::testing::random_forest(300, 6, kFeatures, 7).SerializeAsString();
    zyvo::rt::LoadOptions options;  // the server's defaults
    options.n_threads = 1;
    options.min_rows_per_worker = 64;
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    return loaded.ok() ? std::move(loaded).value() : nullptr;
  }();
  return *model;
}

// One model call on `rows` copies of the request row.
void BM_ForestCall(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::vector<float> values;
  for (int r = 0; r < rows; ++r) {
    const std::vector<float> row = request_row();
    values.insert(values.end(), row.begin(), row.end());
  }
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(rows, kFeatures, values);
  const zyvo::rt::Model& model = forest();
  for (auto _ : state) {
    auto result = model.predict(inputs, {});
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ForestCall)->ArgName("rows")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

// The batcher's merge of `requests` one-row inputs and split of the one-column output.
void BM_MergeAndSplit(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  std::vector<Tensor> parts;
  for (int i = 0; i < requests; ++i)
    parts.push_back(Tensor::from_floats(1, kFeatures, request_row()));
  std::vector<const Tensor*> pointers;
  for (const Tensor& part : parts) pointers.push_back(&part);
  const Tensor output = Tensor::from_floats(requests, 1, std::vector<float>(requests, 0.5f));
  const std::vector<int> row_counts(requests, 1);
  for (auto _ : state) {
    Tensor merged = zyvo_server::Batcher::concat_rows(pointers);
    std::vector<Tensor> slices = zyvo_server::Batcher::split_rows(output, row_counts);
    benchmark::DoNotOptimize(merged);
    benchmark::DoNotOptimize(slices);
  }
  state.SetItemsProcessed(state.iterations() * requests);
}
BENCHMARK(BM_MergeAndSplit)->ArgName("requests")->Arg(2)->Arg(16)->Arg(32);

}  // namespace
