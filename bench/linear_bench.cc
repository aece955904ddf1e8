// Linear-model and dense-network kernels against plain scalar loops: the dot product and the
// four-row block over feature counts, one-output models over row counts, a 3-class linear model
// over 200 features, and a 50-100-64-3 network, each at 1 to 10,000 rows, float and double; and a
// 3-class logistic regression over 200 features predicted through zyvo::rt::Model at every batch
// size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench/model_batches.h"
#include "runtime/models/common/simd_lanes.h"
#include "runtime/models/linear/dot_kernels.h"
#include "runtime/models/linear/linear_node.h"
#include "runtime/models/neural_network/neural_network_node.h"

namespace zyvo::rt::impl {
namespace {

// The model builder and the batch registration both use the feature count, so the batches are as
// wide as the coefficients.
constexpr int kLogisticClasses = 3;
constexpr int kLogisticFeatures = 200;

zyvo::ZYVOModel logistic_model(bool f64) {
  constexpr int K = kLogisticClasses, F = kLogisticFeatures;
  zyvo::ZYVOModel model;
  zyvo::Node* node = zyvo_bench::single_node_model(model, F, {{"label", 1}, {"probabilities", K}});
  zyvo::Linear* linear = node->mutable_linear();
  // One row of 200 coefficients per class, 600 in all, and below one intercept per class. Both
  // calls take the same f64 flag.
  zyvo_bench::set_values(linear->mutable_coefficients(), {K, F},
                         zyvo_bench::uniform_values(size_t{K} * F, -0.2, 0.2, 8), f64);
  zyvo_bench::set_values(linear->mutable_intercept(), {K}, {0.1, -0.2, 0.05}, f64);
  linear->set_post_transform(zyvo::SOFTMAX);
  return model;
}

// The variable exists for its initialiser, which runs during static initialisation and so
// registers these benchmarks before main starts.
const bool logistic_batches =
    zyvo_bench::register_model_batches("Model/logistic_3x200", kLogisticFeatures, logistic_model);

// Values are drawn as double and then cast, so the float and double runs of a benchmark see the
// same sequence, apart from rounding.
template <typename T>
std::vector<T> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<T> out(n);
  for (T& v : out) v = static_cast<T>(dist(rng));
  return out;
}

// The library multiplies the value by the iteration count and divides by the elapsed time. A dot
// product of 200 elements passes 400; at 20 ns an iteration that reads as 20 GFLOP/s.
void set_flops(benchmark::State& state, double flops_per_iteration) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops_per_iteration / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The machine's AVX2 peak on one core: ten independent chains of vector fused multiply-adds that
// never touch memory. The network's GFLOP/s read as a share of this.
template <typename T>
void BM_FmaPeak(benchmark::State& state) {
  using S = SimdLanes<T>;
  constexpr int kSteps = 1000, kChains = 10;
  // With these constants x = 0.999x + 0.001 has its fixed point at 1, so each chain drifts from
  // its start towards 1 (9 becomes 8.992 after one step) and neither overflows nor decays into
  // slow subnormal numbers.
  const typename S::V m = S::broadcast(T(0.999)), c = S::broadcast(T(0.001));
  for (auto _ : state) {
    typename S::V acc[kChains];
    // Different starting values keep the chains distinct; equal ones would let the compiler merge
    // them into one.
    for (int k = 0; k < kChains; ++k) acc[k] = S::broadcast(T(k));
    // Steps within a chain wait for each other, while the ten chains can overlap. Unrolling the
    // inner loop fully lets each accumulator stay in a register.
    for (int i = 0; i < kSteps; ++i) {
#pragma GCC unroll 10
      for (int k = 0; k < kChains; ++k) acc[k] = S::fmadd(acc[k], m, c);
    }
    for (int k = 0; k < kChains; ++k) benchmark::DoNotOptimize(acc[k]);
  }
  // A fused multiply-add counts as two operations per lane: with 8 float lanes, 2 * 1000 * 10 * 8
  // = 160,000 per iteration.
  set_flops(state, 2.0 * kSteps * kChains * S::kLanes);
}

template <typename T, bool kVector>
void BM_Dot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto a = random_values<T>(n, 1), b = random_values<T>(n, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kVector ? dot(a.data(), b.data(), n)
                                     : reference::dot(a.data(), b.data(), n));
  }
  set_flops(state, 2.0 * n);
}

// One-output scores over `rows` rows of `features` values: the model's own path (four-row blocks,
// then dot) against a plain loop of scalar dot products.
template <typename T, bool kVector>
void BM_OneOutputModel(benchmark::State& state) {
  const int features = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const auto x = random_values<T>(static_cast<size_t>(rows) * features, 3);
  auto w = random_values<T>(features, 4);
  std::vector<T> out(rows);
  // The weights are passed without a move because the scalar loop below still reads them. That
  // loop adds the same 0.5 intercept, so both variants compute the same scores.
  const LinearImplT<T> model(w, {T(0.5)}, PostTransform::IDENTITY, features, 1);
  for (auto _ : state) {
    if (kVector) {
      model.compute(x.data(), rows, out.data());
    } else {
      for (int r = 0; r < rows; ++r)
        out[r] = reference::dot(x.data() + static_cast<size_t>(r) * features, w.data(), features) +
                 T(0.5);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts one multiply and one add per feature; the intercept's addition is left out.
  set_flops(state, 2.0 * features * rows);
  // Counts the input matrix only, not weights or outputs: 10,000 rows of 512 floats are 20.48 MB
  // an iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows) * features * sizeof(T));
}

// A 3-class model over 200 features with SOFTMAX: the model against a plain scalar loop.
template <typename T, bool kVector>
void BM_ThreeClassLinear(benchmark::State& state) {
  constexpr int kFeatures = 200, kClasses = 3;
  const int rows = static_cast<int>(state.range(0));
  const auto x = random_values<T>(static_cast<size_t>(rows) * kFeatures, 5);
  const auto w = random_values<T>(kFeatures * kClasses, 6);
  const auto b = random_values<T>(kClasses, 7);
  std::vector<T> out(static_cast<size_t>(rows) * kClasses);
  const LinearImplT<T> model(w, b, PostTransform::SOFTMAX, kFeatures, kClasses);
  for (auto _ : state) {
    if (kVector) {
      model.compute(x.data(), rows, out.data());
    } else {
      // Weights lie class after class, so class k starts at element k * 200, and scores are stored
      // row by row, three to a row.
      for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < kClasses; ++k) {
          out[r * kClasses + k] = reference::dot(x.data() + static_cast<size_t>(r) * kFeatures,
                                                 w.data() + k * kFeatures, kFeatures) +
                                  b[k];
        }
      }
      apply_post_transform(out.data(), rows, kClasses, PostTransform::SOFTMAX);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The softmax is timed but not counted, so its cost shows as a lower GFLOP/s.
  set_flops(state, 2.0 * kFeatures * kClasses * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows) * kFeatures * sizeof(T));
}

// Each layer's n_out has to equal the next layer's n_in, here 50 to 100 to 64 to 3.
struct NetworkLayer {
  int n_in, n_out;
  Activation activation;
};
const NetworkLayer kNetwork[] = {
    {50, 100, Activation::RELU}, {100, 64, Activation::RELU}, {64, 3, Activation::SOFTMAX}};

// The plain scalar forward pass, one row at a time, weights as the file gives them.
template <typename T>
void scalar_forward(const std::vector<NNLayerData<T>>& layers, const T* x, int rows, T* out) {
  // The buffers must hold the widest layer output, here 100 values.
  std::vector<T> a(128), z(128);
  for (int r = 0; r < rows; ++r) {
    const T* input = x + static_cast<size_t>(r) * 50;
    for (const NNLayerData<T>& l : layers) {
      for (int o = 0; o < l.n_out; ++o) {
        T sum = 0;
        // Weights are stored per output: in the 100-to-64 layer, output 1 starts at element 100.
        for (int i = 0; i < l.n_in; ++i) sum = std::fma(l.weights[o * l.n_in + i], input[i], sum);
        z[o] = sum + l.bias[o];
        if (l.activation == Activation::RELU) z[o] = z[o] > T(0) ? z[o] : T(0);
      }
      // Softmax needs every output of the layer, so it runs after the loop over outputs, unlike
      // RELU, which is applied to each value in turn.
      if (l.activation == Activation::SOFTMAX)
        apply_post_transform(z.data(), 1, l.n_out, PostTransform::SOFTMAX);
      // The swap makes this layer's output the next layer's input without a copy. The input
      // pointer is set after it, so the next layer reads one buffer while it writes the other.
      a.swap(z);
      input = a.data();
    }
    for (int k = 0; k < 3; ++k) out[r * 3 + k] = input[k];
  }
}

template <typename T, bool kVector>
void BM_Network_50_100_64_3(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::vector<NNLayerData<T>> layers;
  double flops = 0;
  unsigned seed = 10;
  for (const NetworkLayer& l : kNetwork) {
    // Braced initialisers are evaluated left to right, so the seeds are fixed: 10 and 11 for the
    // first layer's weights and biases, up to 14 and 15 for the last.
    layers.push_back({random_values<T>(static_cast<size_t>(l.n_in) * l.n_out, seed++),
                      random_values<T>(l.n_out, seed++), l.activation, l.n_in, l.n_out});
    // The three layers add up to 2 * (5,000 + 6,400 + 192) = 23,184 operations a row; biases and
    // activations are not counted.
    flops += 2.0 * l.n_in * l.n_out;
  }
  const auto x = random_values<T>(static_cast<size_t>(rows) * 50, 8);
  std::vector<T> out(static_cast<size_t>(rows) * 3);
  const NeuralNetworkImplT<T> network(layers, 50, 3);
  for (auto _ : state) {
    if (kVector) {
      network.compute(x.data(), rows, out.data());
    } else {
      scalar_forward(layers, x.data(), rows, out.data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, flops * rows);
}

// 31 is the one length that is no multiple of 8, so it leaves a remainder after whole vectors: 7
// floats with 8 lanes, 3 doubles with 4.
void dot_lengths(benchmark::internal::Benchmark* b) {
  for (int n : {8, 31, 64, 200, 512}) b->Arg(n);
}
// The order matters: BM_OneOutputModel reads features from range(0) and rows from range(1).
void feature_rows(benchmark::internal::Benchmark* b) {
  for (int f : {8, 64, 512}) {
    for (int rows : {1, 16, 256, 10000}) b->Args({f, rows});
  }
}
void row_counts(benchmark::internal::Benchmark* b) {
  for (int rows : {1, 16, 256, 10000}) b->Arg(rows);
}

BENCHMARK(BM_FmaPeak<float>);
BENCHMARK(BM_FmaPeak<double>);
// In the pairs from here on, true times the library's kernel or model and false the scalar loop on
// the same data.
BENCHMARK(BM_Dot<float, true>)->Apply(dot_lengths);
BENCHMARK(BM_Dot<float, false>)->Apply(dot_lengths);
BENCHMARK(BM_Dot<double, true>)->Apply(dot_lengths);
BENCHMARK(BM_Dot<double, false>)->Apply(dot_lengths);
BENCHMARK(BM_OneOutputModel<float, true>)->Apply(feature_rows);
BENCHMARK(BM_OneOutputModel<float, false>)->Apply(feature_rows);
BENCHMARK(BM_OneOutputModel<double, true>)->Apply(feature_rows);
BENCHMARK(BM_OneOutputModel<double, false>)->Apply(feature_rows);
BENCHMARK(BM_ThreeClassLinear<float, true>)->Apply(row_counts);
BENCHMARK(BM_ThreeClassLinear<float, false>)->Apply(row_counts);
BENCHMARK(BM_ThreeClassLinear<double, true>)->Apply(row_counts);
BENCHMARK(BM_ThreeClassLinear<double, false>)->Apply(row_counts);
BENCHMARK(BM_Network_50_100_64_3<float, true>)->Apply(row_counts);
BENCHMARK(BM_Network_50_100_64_3<float, false>)->Apply(row_counts);
BENCHMARK(BM_Network_50_100_64_3<double, true>)->Apply(row_counts);
BENCHMARK(BM_Network_50_100_64_3<double, false>)->Apply(row_counts);

}  // namespace
}  // namespace zyvo::rt::impl
