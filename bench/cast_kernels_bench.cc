// Throughput of the bulk conversion kernels against their scalar references.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/core/cast_kernels.h"

namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::DataType;

// The fixed seed gives every run the same bytes, so the kernel and its reference convert identical
// input. Each byte keeps the low 8 bits of one 64-bit draw.
std::vector<unsigned char> random_bytes(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<unsigned char> bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

template <typename T, bool kReference>
void BM_ConvertDense(benchmark::State& state) {
  // range(0) is the source type carried as an integer, range(1) the element count; the destination
  // type is T.
  const auto type = static_cast<DataType>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  // The buffer holds n elements of the source type's width. Because the bits are random, a FLOAT32
  // or FLOAT64 source can contain NaNs and infinities, and BOOL bytes are not limited to 0 and 1.
  const std::vector<unsigned char> src = random_bytes(n * zyvo::rt::elem_size(type));
  std::vector<T> dst(n);
  for (auto _ : state) {
    // Chosen at compile time, so the timed loop carries no branch between the two variants.
    if constexpr (kReference) {
      impl::reference::convert_dense<T>(type, src.data(), dst.data(), n);
    } else {
      impl::convert_dense<T>(type, src.data(), dst.data(), n);
    }
    // Makes the output count as used, so the compiler cannot drop the conversion.
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Benchmark arguments are integers, so each DataType is cast to int64_t here and cast back in
// BM_ConvertDense.
void conversion_args(benchmark::internal::Benchmark* b) {
  for (DataType t : {DataType::BOOL, DataType::INT8, DataType::INT32, DataType::UINT32,
                     DataType::INT64, DataType::UINT64, DataType::FLOAT32, DataType::FLOAT64}) {
    b->Args({static_cast<int64_t>(t), 4096});
  }
}

BENCHMARK(BM_ConvertDense<float, false>)->Apply(conversion_args);
BENCHMARK(BM_ConvertDense<float, true>)->Apply(conversion_args);
BENCHMARK(BM_ConvertDense<double, false>)->Apply(conversion_args);
BENCHMARK(BM_ConvertDense<double, true>)->Apply(conversion_args);

template <bool kReference>
void BM_Upcast(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // 1.25 is exact in float, so widening it loses nothing.
  std::vector<float> src(n, 1.25f);
  std::vector<double> dst(n);
  for (auto _ : state) {
    if constexpr (kReference) {
      impl::reference::upcast_f32_to_f64(src.data(), dst.data(), n);
    } else {
      impl::upcast_f32_to_f64(src.data(), dst.data(), n);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Upcast<false>)->Arg(4096);
BENCHMARK(BM_Upcast<true>)->Arg(4096);

template <bool kReference>
void BM_Downcast(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // 1.1 has no exact binary form, so each narrowing has to round.
  std::vector<double> src(n, 1.1);
  std::vector<float> dst(n);
  for (auto _ : state) {
    if constexpr (kReference) {
      impl::reference::downcast_f64_to_f32(src.data(), dst.data(), n);
    } else {
      impl::downcast_f64_to_f32(src.data(), dst.data(), n);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Downcast<false>)->Arg(4096);
BENCHMARK(BM_Downcast<true>)->Arg(4096);

template <typename T, bool kReference>
void BM_Fill(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<T> dst(n);
  for (auto _ : state) {
    if constexpr (kReference) {
      // The value is 3 in type T, and every iteration overwrites the same n elements.
      impl::reference::fill<T>(dst.data(), n, T(3));
    } else {
      impl::fill<T>(dst.data(), n, T(3));
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Fill<float, false>)->Arg(4096);
BENCHMARK(BM_Fill<float, true>)->Arg(4096);

}  // namespace
