// Sparse parameters that an operator reads through an attribute against their dense twins: a
// SparsePCA of 100 components over 200,000 columns (1 % of the cells stored) whose components
// entry is stored sparse or dense, loaded through the public API and predicted one row at a time.
// Both models answer the same bits; the sparse one should answer at the dense one's speed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "runtime/api/model.h"
#include "support/sparse_models.h"

namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;

constexpr int kComponents = 100;
constexpr int kColumns = 200000;

// Argument: 1 for the sparse components entry, 0 for its dense twin.
void BM_SparsePcaRow(benchmark::State& state) {
  const bool sparse = state.range(0) != 0;
  std::unique_ptr<zyvo::rt::Model> model;
  size_t file_bytes = 0;
  {
    const std::string bytes =
        zyvo::rt::testing::sparse_pca_model(kComponents, kColumns, kColumns / 100, sparse);
    file_bytes = bytes.size();
    zyvo::rt::LoadOptions options;
    options.n_threads = 1;
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.message().c_str());
      return;
    }
    model = std::move(loaded).value();
  }
  Tensor row = Tensor::dense(DataType::FLOAT32, 1, kColumns);
  auto* data = static_cast<float*>(row.mutable_data());
  for (int j = 0; j < kColumns; ++j) data[j] = static_cast<float>(j % 11 - 5) * 0.5f;
  const zyvo::rt::TensorMap inputs = {{"x", row}};
  for (auto _ : state) {
    auto predicted = model->predict(inputs, {});
    if (!predicted.ok()) state.SkipWithError(predicted.message().c_str());
    benchmark::DoNotOptimize(predicted);
  }
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
}
BENCHMARK(BM_SparsePcaRow)
    ->ArgName("sparse")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
