// Throughput of the vectorised row kernels of the built-in expression functions against their
// scalar twins, at 16, 1,000 and 100,000 rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "runtime/expr/function_kernels.h"

namespace {

namespace impl = zyvo::rt::impl;

// Ordinary values with a zero and a NaN now and then, so that the guarded cases occur.
std::vector<float> operand(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) {
    values[i] = value(rng);
    if (i % 61 == 7) values[i] = 0.0f;
    if (i % 97 == 3) values[i] = std::numeric_limits<float>::quiet_NaN();
  }
  return values;
}

void BM_Kernel(benchmark::State& state, impl::RowKernel kernel) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> a = operand(n, 1);
  const std::vector<float> b = operand(n, 2);
  std::vector<float> out(n);
  for (auto _ : state) {
    kernel(a.data(), b.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void row_counts(benchmark::internal::Benchmark* b) {
  for (int64_t n : {16, 1000, 100000}) b->Arg(n);
}

#define ZYVO_BENCH_PAIR(name)                                                    \
  BENCHMARK_CAPTURE(BM_Kernel, name##_avx2, impl::fn_##name)->Apply(row_counts); \
  BENCHMARK_CAPTURE(BM_Kernel, name##_scalar, impl::reference::fn_##name)->Apply(row_counts);

ZYVO_VECTOR_BINARY_KERNELS(ZYVO_BENCH_PAIR)
ZYVO_VECTOR_UNARY_KERNELS(ZYVO_BENCH_PAIR)

#undef ZYVO_BENCH_PAIR

}  // namespace
