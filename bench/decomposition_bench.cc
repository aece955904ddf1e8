// Throughput of the projection kernel against its scalar twin (PCA 256 -> 32) and of the PCA and
// KernelPCA operators over a value store; one call of a SparsePCA whose components a small file
// stores sparse, packed per call (the operator over a store, a block of components at a time)
// against packed at load (the loaded model).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/linear_project.h"
#include "support/sparse_models.h"

namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::Tensor;

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(rng);
  return v;
}

constexpr int kDepth = 256;
constexpr int kComponents = 32;

template <bool kReference>
void BM_ProjectRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::vector<float> x = random_floats(static_cast<size_t>(rows) * kDepth, 1);
  const std::vector<float> mean = random_floats(kDepth, 2);
  const std::vector<float> c = random_floats(size_t{kComponents} * kDepth, 3);
  const impl::PackedComponents packed =
      impl::pack_components(c.data(), kComponents, kDepth, kDepth);
  std::vector<float> out(static_cast<size_t>(rows) * kComponents);
  for (auto _ : state) {
    if constexpr (kReference) {
      impl::reference::project_rows(x.data(), kDepth, rows, mean.data(), c.data(), kComponents,
                                    kDepth, kDepth, out.data());
    } else {
      impl::project_rows(x.data(), kDepth, rows, mean.data(), packed, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ProjectRows<false>)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_ProjectRows<true>)->Arg(1)->Arg(64)->Arg(1024);

impl::AttrVal tensor_ref(const std::string& name) {
  impl::AttrVal a;
  a.kind = impl::AttrKind::TENSOR_REF;
  a.tensor_ref = name;
  return a;
}

Tensor matrix(int rows, int cols, uint32_t seed) {
  return Tensor::from_floats(rows, cols, random_floats(static_cast<size_t>(rows) * cols, seed));
}

// The whole operator: X borrowed from the store, components packed once per call.
void BM_PcaOperator(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  impl::ValueStore store;
  store.values["x"] = matrix(rows, kDepth, 1);
  store.values["mean"] = matrix(1, kDepth, 2);
  store.values["components"] = matrix(kComponents, kDepth, 3);
  const impl::AttrMap attrs = {{"mean", tensor_ref("mean")},
                               {"components", tensor_ref("components")}};
  for (auto _ : state) {
    const zyvo::rt::Status s = impl::op_pca(store, rows, {"x"}, {"y"}, attrs);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PcaOperator)->Arg(1)->Arg(64)->Arg(1024);

// RBF kernel PCA with 2,000 fit samples of 32 features and 8 components, centred.
void BM_KernelPcaOperator(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int samples = 2000;
  impl::ValueStore store;
  store.values["x"] = matrix(rows, 32, 1);
  store.values["fit"] = matrix(samples, 32, 2);
  store.values["dual"] = matrix(8, samples, 3);
  store.values["row_mean"] = matrix(1, samples, 4);
  const impl::AttrMap attrs = {{"fit_samples", tensor_ref("fit")},
                               {"dual_components", tensor_ref("dual")},
                               {"kernel_center_row_mean", tensor_ref("row_mean")}};
  for (auto _ : state) {
    const zyvo::rt::Status s = impl::op_kernel_pca(store, rows, {"x"}, {"y"}, attrs);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_KernelPcaOperator)->Arg(1)->Arg(64)->Arg(1024);

// SparsePCA of 8,000 components over 4,000 columns, four cells a component, stored sparse (a
// file of about 200 KB; 128 MB dense): one row. Argument 1: the loaded model, its components
// packed at load; 0: the operator over the components' dense form, packing them per call.
void BM_SparsePcaCall(benchmark::State& state) {
  constexpr int kCount = 8000;
  constexpr int kWidth = 4000;
  const bool loaded = state.range(0) != 0;
  const std::string bytes = zyvo::rt::testing::sparse_pca_model(kCount, kWidth, 4, true);
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  auto model = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  if (!model.ok()) return state.SkipWithError(model.message().c_str());
  zyvo::rt::TensorMap inputs = {{"x", matrix(1, kWidth, 4)}};
  impl::ValueStore store;
  if (!loaded) {
    zyvo::ZYVOModel proto;
    proto.ParseFromString(bytes);
    const zyvo::CSRMatrix& csr = proto.tensor_entries(0).sparse().csr();
    std::vector<float> dense(static_cast<size_t>(kCount) * kWidth, 0.0f);
    for (int r = 0; r < kCount; ++r) {
      for (int64_t k = csr.indptr(r); k < csr.indptr(r + 1); ++k)
        dense[static_cast<size_t>(r) * kWidth + csr.indices(static_cast<int>(k))] =
            csr.float32_data().values(static_cast<int>(k));
    }
    store.values["components"] = Tensor::from_floats(kCount, kWidth, std::move(dense));
    store.values["x"] = inputs.at("x");
  }
  const impl::AttrMap attrs = {{"components", tensor_ref("components")}};
  for (auto _ : state) {
    if (loaded) {
      auto predicted = model.value()->predict(inputs, {});
      if (!predicted.ok()) return state.SkipWithError(predicted.message().c_str());
      benchmark::DoNotOptimize(predicted);
    } else {
      const zyvo::rt::Status s = impl::op_sparse_pca(store, 1, {"x"}, {"y"}, attrs);
      benchmark::DoNotOptimize(s.ok());
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_SparsePcaCall)
    ->ArgName("packed_at_load")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
