// PolynomialFeatures through the public API: a model of the default degree-2 features (with the
// bias) over 2,000 columns, and one of degree 1 over 300,000 columns, each loaded once and asked
// for one row at a time. The first request of a width makes the term list the node keeps; the
// rest reuse it. `first` loads a fresh model per iteration and times its first row; `kept` times
// the rows after it. BM_PolynomialLinearRow times the model of bench/polynomial_server/run.sh in
// process: degree 2 over 2,000 columns feeding a linear regression over its 2,003,001 terms.
// BM_PolynomialRunKernel times one row of the degree-2 terms over 300 columns (45,451 terms)
// from its value buffer, by the scalar twin, the AVX2 kernel and the AVX-512 kernel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/cpu_features.h"
#include "runtime/ops/features/polynomial_runs.h"
#include "runtime/ops/features/polynomial_terms.h"

namespace {

std::string polynomial_file(int64_t max_degree) {
  zyvo::ZYVOModel model;
  auto* in = model.add_inputs();
  in->set_name("x");
  in->mutable_type()->set_dtype(zyvo::FLOAT32);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(-1);
  model.add_outputs()->set_name("y");
  auto* node = model.add_nodes();
  node->set_name("poly");
  node->set_domain("zyvo.feature");
  node->set_op("PolynomialFeatures");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  auto* degree = node->add_attributes();
  degree->set_name("max_degree");
  degree->set_i(max_degree);
  return model.SerializeAsString();
}

zyvo::rt::Tensor row_of(int cols) {
  zyvo::rt::Tensor t = zyvo::rt::Tensor::dense(zyvo::rt::DataType::FLOAT32, 1, cols);
  auto* data = static_cast<float*>(t.mutable_data());
  for (int j = 0; j < cols; ++j) data[j] = static_cast<float>(j % 5) * 0.5f + 0.25f;
  return t;
}

std::unique_ptr<zyvo::rt::Model> load(const std::string& bytes) {
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// Arguments: columns, degree, 1 to time the first row of a fresh model (0: the rows after it).
void BM_PolynomialRow(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0));
  const std::string bytes = polynomial_file(state.range(1));
  const zyvo::rt::TensorMap inputs = {{"x", row_of(cols)}};
  const bool first = state.range(2) != 0;
  std::unique_ptr<zyvo::rt::Model> model = load(bytes);
  if (model == nullptr) return state.SkipWithError("the model does not load");
  if (!first && !model->predict(inputs, {}).ok()) return state.SkipWithError("predict failed");
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      model = load(bytes);
      state.ResumeTiming();
    }
    auto predicted = model->predict(inputs, {});
    if (!predicted.ok()) return state.SkipWithError(predicted.message().c_str());
    benchmark::DoNotOptimize(predicted);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_PolynomialRow)
    ->ArgNames({"cols", "degree", "first"})
    ->Args({2000, 2, 1})
    ->Args({2000, 2, 0})
    ->Args({300000, 1, 1})
    ->Args({300000, 1, 0})
    ->Unit(benchmark::kMillisecond);

std::string polynomial_linear_file(int cols) {
  zyvo::ZYVOModel model = [&] {
    zyvo::ZYVOModel m;
    m.ParseFromString(polynomial_file(2));
    return m;
  }();
  model.mutable_nodes(0)->mutable_outputs(0)->set_name("f");
  auto* node = model.add_nodes();
  node->set_name("model");
  node->add_inputs()->mutable_name()->set_value("f");
  node->add_outputs()->set_name("y");
  const int64_t terms = 1 + cols + int64_t{cols} * (cols + 1) / 2;
  auto* coefficients = node->mutable_linear()->mutable_coefficients()->mutable_tensor();
  coefficients->mutable_type()->set_dtype(zyvo::FLOAT64);
  coefficients->mutable_type()->add_shape(terms);
  auto* values = coefficients->mutable_float64_data()->mutable_values();
  for (int64_t k = 0; k < terms; ++k) values->Add(static_cast<double>(k % 7 - 3) * 0.001);
  auto* intercept = node->mutable_linear()->mutable_intercept()->mutable_tensor();
  intercept->mutable_type()->set_dtype(zyvo::FLOAT64);
  intercept->mutable_type()->add_shape(1);
  intercept->mutable_float64_data()->add_values(0.5);
  return model.SerializeAsString();
}

void BM_PolynomialLinearRow(benchmark::State& state) {
  constexpr int kCols = 2000;
  const std::string bytes = polynomial_linear_file(kCols);
  const zyvo::rt::TensorMap inputs = {{"x", row_of(kCols)}};
  std::unique_ptr<zyvo::rt::Model> model = load(bytes);
  if (model == nullptr) return state.SkipWithError("the model does not load");
  for (auto _ : state) {
    auto predicted = model->predict(inputs, {});
    if (!predicted.ok()) return state.SkipWithError(predicted.message().c_str());
    benchmark::DoNotOptimize(predicted);
  }
}
BENCHMARK(BM_PolynomialLinearRow)->Unit(benchmark::kMillisecond);

// Arguments: precision (0 float, 1 double), kernel (0 scalar twin, 1 AVX2, 2 AVX-512).
template <typename T>
void run_kernel(benchmark::State& state) {
  namespace impl = zyvo::rt::impl;
  constexpr int kCols = 300;
  impl::TermList terms;
  impl::enumerate_terms(impl::Enumeration{kCols, 1, 2, false, true}, terms);
  const impl::TermRuns runs = impl::compile_runs(terms);
  std::vector<T> values(runs.value_count(), T(1));
  for (size_t k = 0; k < runs.powers(); ++k) {
    values[k] = static_cast<T>(runs.power_columns[k] % 7) * T(0.25) + T(0.5);
  }
  for (size_t t = 0; t < runs.gathered.size(); ++t) {
    values[runs.powers() + t] = values[runs.gathered[t]];
  }
  std::vector<T> row(static_cast<size_t>(runs.terms));
  using Kernel = void (*)(const impl::TermRuns&, const T*, T*);
  const Kernel kernels[] = {&impl::reference::run_terms<T>, &impl::avx2::run_terms<T>,
                            &impl::avx512::run_terms<T>};
  const int which = static_cast<int>(state.range(1));
  if (which == 2 && !zyvo::rt::cpu_has_avx512()) return state.SkipWithError("no AVX-512");
  for (auto _ : state) {
    kernels[which](runs, values.data(), row.data());
    benchmark::DoNotOptimize(row.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * runs.terms);
}

void BM_PolynomialRunKernel(benchmark::State& state) {
  if (state.range(0) == 0) return run_kernel<float>(state);
  run_kernel<double>(state);
}
BENCHMARK(BM_PolynomialRunKernel)
    ->ArgNames({"double", "kernel"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
