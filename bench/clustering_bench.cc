// Clustering: a k-means model of 32 centers over 50 features predicted through zyvo::rt::Model
// at every batch size; k-means (Euclidean distances to every center) and a FULL Gaussian mixture
// through ClusteringImplT::compute against plain scalar loops of the same formulas; and the
// upper-factor product against its in-order scalar twin, in float and double.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench/model_batches.h"
#include "runtime/core/cpu_features.h"
#include "runtime/models/clustering/clustering_node.h"
#include "runtime/models/clustering/nearest_center.h"
#include "runtime/models/clustering/prototype_distances.h"
#include "runtime/models/clustering/triangular_kernels.h"
#include "runtime/models/common/softmax.h"
#include "runtime/models/common/tiled_sums.h"
#include "runtime/models/common/vector_sums.h"

namespace {

namespace impl = zyvo::rt::impl;

constexpr int kModelCenters = 32;
constexpr int kModelFeatures = 50;

// Builds a one-node model whose outputs are one label column and 32 score columns, one per center.
// f64 is handed on to set_values together with the 32 x 50 center values.
zyvo::ZYVOModel kmeans_model(bool f64) {
  zyvo::ZYVOModel model;
  zyvo::Node* node = zyvo_bench::single_node_model(model, kModelFeatures,
                                                   {{"label", 1}, {"scores", kModelCenters}});
  auto* prototype = node->mutable_clustering()->mutable_prototype();
  zyvo_bench::set_values(
      prototype->mutable_centers(), {kModelCenters, kModelFeatures},
      zyvo_bench::uniform_values(size_t{kModelCenters} * kModelFeatures, -1.0, 1.0, 5), f64);
  prototype->set_distance_measure(zyvo::PrototypeClustering::EUCLIDEAN);
  return model;
}

// The initializer is here for its side effect: the call runs during static initialization, so the
// model benchmarks are registered before main starts.
const bool kmeans_batches =
    zyvo_bench::register_model_batches("Model/kmeans_32x50", kModelFeatures, kmeans_model);

// Values are drawn as double and then narrowed, so for equal sizes the float and double benchmarks
// see the same numbers up to rounding. The generator is taken by reference: a second call
// continues the sequence, which is why centers and rows built from one rng differ. Reordering the
// calls changes the data.
template <typename T>
std::vector<T> random_values(size_t n, std::mt19937& rng, double lo, double hi) {
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<T> out(n);
  for (T& v : out) v = static_cast<T>(value(rng));
  return out;
}

// Picks the factory by the width of T: 8 bytes goes to the f64 one, else the float one. Distance
// and covariance type are fixed to EUCLIDEAN and FULL for both cluster kinds, and callers pass
// empty vectors for the parameters their kind does not use. The vectors are taken by value and
// moved on, so a caller that passes a named vector keeps its own copy for the scalar loop.
template <typename T>
std::unique_ptr<impl::ClusteringNode::Impl> make_impl(impl::ClusterKind kind,
                                                      std::vector<T> centers,
                                                      std::vector<T> weights, std::vector<T> means,
                                                      std::vector<T> covariances, int K, int F) {
  if constexpr (sizeof(T) == 8) {
    return impl::make_clustering_impl_f64(
        kind, impl::ClusterDistance::EUCLIDEAN, impl::ClusterCovType::FULL, std::move(centers),
        std::move(weights), std::move(means), std::move(covariances), K, F);
  } else {
    return impl::make_clustering_impl(
        kind, impl::ClusterDistance::EUCLIDEAN, impl::ClusterCovType::FULL, std::move(centers),
        std::move(weights), std::move(means), std::move(covariances), K, F);
  }
}

// Plain loops: distances in feature order, first minimum.
template <typename T>
void kmeans_loop(const T* X, int rows, const T* centers, int K, int F, float* labels,
                 float* scores) {
  for (int r = 0; r < rows; ++r) {
    // Starting from infinity with label 0 means a row whose distances are all NaN or infinite
    // still gets label 0.
    T best = std::numeric_limits<T>::infinity();
    int label = 0;
    for (int k = 0; k < K; ++k) {
      T sum = 0;
      for (int j = 0; j < F; ++j) {
        const T d = X[r * F + j] - centers[k * F + j];
        sum += d * d;
      }
      // The root does not alter which center is nearest; it is taken because the score written out
      // is the distance itself, not its square.
      const T dist = std::sqrt(sum);
      // The strict comparison keeps the lowest index on a tie: distances 2, 1, 1 give label 1.
      if (dist < best) {
        best = dist;
        label = k;
      }
      scores[r * K + k] = static_cast<float>(dist);
    }
    labels[r] = static_cast<float>(label);
  }
}

// Scores each row under K Gaussian components, each given by a weight, a mean and an F x F upper
// factor U. The difference from the mean is multiplied by the factor, and the squared length of
// the result is the quadratic term q. The label is the component with the largest weighted log
// density; the softmax at the end then normalizes each row of scores.
template <typename T>
void mixture_loop(const T* X, int rows, const T* weights, const T* means, const T* U, int K, int F,
                  float* labels, float* scores) {
  std::vector<T> d(F), y(F);
  // Depends on F alone, so it is computed once for all rows and components; for F = 4 it is about
  // 7.35.
  const T c0 = T(1.8378770664) * T(F);
  for (int r = 0; r < rows; ++r) {
    T best = -std::numeric_limits<T>::infinity();
    int label = 0;
    for (int k = 0; k < K; ++k) {
      // Component k's factor starts k * F * F values into U. The cast comes first so that the
      // product is formed in size_t rather than int.
      const T* P = U + static_cast<size_t>(k) * F * F;
      for (int j = 0; j < F; ++j) d[j] = X[r * F + j] - means[k * F + j];
      impl::reference::upper_triangular_product(d.data(), P, F, y.data());
      T q = 0, L = 0;
      for (int i = 0; i < F; ++i) {
        q += y[i] * y[i];
        // L sums the logs of the factor's diagonal. The small addend keeps the log finite for a
        // zero entry, giving about -27.6 instead of minus infinity; at the benchmark's diagonal of
        // 1.5 its effect is negligible.
        L += std::log(T(1e-12) + P[i * F + i]);
      }
      // L enters twice because the log determinant of the factor times its transpose is 2 * L.
      // With K = 3, F = 4, equal weights and a diagonal of 1.5, L is about 1.62 and ll is about
      // -1.10 - 0.5 * (q + 7.35 - 3.24), or -3.15 - 0.5 * q.
      const T ll = std::log(T(1e-12) + weights[k]) - T(0.5) * (q + c0 - 2 * L);
      // Strict again, so the first of equal components wins. The comparison uses ll in T, before
      // the score is narrowed to float.
      if (ll > best) {
        best = ll;
        label = k;
      }
      scores[r * K + k] = static_cast<float>(ll);
    }
    labels[r] = static_cast<float>(label);
  }
  // Runs in place once all rows are filled, since each row's normalization needs all K of its log
  // densities. The labels are already set by then.
  impl::softmax_rows(scores, rows, K);
}

// Both variants use the same centers and rows. Arguments are clusters, features and rows, in the
// order model_args registers them.
template <typename T, bool kScalar>
void BM_KMeans(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  const int F = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  std::mt19937 rng(17);
  std::vector<T> centers = random_values<T>(static_cast<size_t>(K) * F, rng, -3, 3);
  const std::vector<T> X = random_values<T>(static_cast<size_t>(rows) * F, rng, -3, 3);
  std::vector<float> labels(rows), scores(static_cast<size_t>(rows) * K);
  // centers is copied into the call, not moved, because the scalar loop still reads it below. The
  // model is built outside the timed loop, so only prediction is measured.
  const auto model = make_impl<T>(impl::ClusterKind::PROTOTYPE, centers, {}, {}, {}, K, F);
  for (auto _ : state) {
    if constexpr (kScalar) {
      kmeans_loop(X.data(), rows, centers.data(), K, F, labels.data(), scores.data());
    } else {
      model->compute(X.data(), rows, labels.data(), scores.data());
    }
    benchmark::DoNotOptimize(scores.data());
  }
  // Throughput is in rows, so rates at different K or F describe different amounts of work per
  // item.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

template <typename T, bool kScalar>
void BM_FullMixture(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  const int F = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  std::mt19937 rng(17);
  // Equal weights that sum to 1 up to rounding.
  std::vector<T> weights(K, T(1) / T(K));
  std::vector<T> means = random_values<T>(static_cast<size_t>(K) * F, rng, -3, 3);
  // Every entry of each F x F block is drawn small, from -0.3 to 0.3, before the diagonal is
  // overwritten in the loop below. The order matters: the diagonal has to be positive for its log
  // to be meaningful.
  std::vector<T> factors = random_values<T>(static_cast<size_t>(K) * F * F, rng, -0.3, 0.3);
  for (int k = 0; k < K; ++k) {
    // The index is k * F * F + i * F + i in factored form: with F = 4, k = 1 and i = 2 it is (4 +
    // 2) * 4 + 2 = 26, the third diagonal entry of the second block.
    for (int i = 0; i < F; ++i) factors[(static_cast<size_t>(k) * F + i) * F + i] = T(1.5);
  }
  const std::vector<T> X = random_values<T>(static_cast<size_t>(rows) * F, rng, -3, 3);
  std::vector<float> labels(rows), scores(static_cast<size_t>(rows) * K);
  // The centers are empty for a mixture, and the factors go in the covariances slot. All three
  // vectors are copied, so mixture_loop reads the same values.
  const auto model =
      make_impl<T>(impl::ClusterKind::GAUSSIAN_MIXTURE, {}, weights, means, factors, K, F);
  for (auto _ : state) {
    if constexpr (kScalar) {
      mixture_loop(X.data(), rows, weights.data(), means.data(), factors.data(), K, F,
                   labels.data(), scores.data());
    } else {
      model->compute(X.data(), rows, labels.data(), scores.data());
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// The distances of a block of rows to every center: the tiled and lane kernels against their
// one-pair scalar twin.
template <typename T, bool kTwin>
void BM_PrototypeDistances(benchmark::State& state) {
  const auto distance = static_cast<impl::ClusterDistance>(state.range(0));
  const int K = static_cast<int>(state.range(1));
  const int F = static_cast<int>(state.range(2));
  const int rows = static_cast<int>(state.range(3));
  std::mt19937 rng(17);
  const std::vector<T> centers = random_values<T>(static_cast<size_t>(K) * F, rng, -3, 3);
  const std::vector<T> X = random_values<T>(static_cast<size_t>(rows) * F, rng, -3, 3);
  // Constructed once, outside the timed loop, so its setup cost is not part of the result. compute
  // is given the centers again, so they must be the ones used here.
  const impl::PrototypeDistances<T> distances(distance, centers.data(), K, F);
  std::vector<T> out(static_cast<size_t>(rows) * K);
  for (auto _ : state) {
    if constexpr (kTwin) {
      impl::reference::prototype_distances(distance, centers.data(), K, F, X.data(), rows,
                                           out.data());
    } else {
      distances.compute(centers.data(), X.data(), rows, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// The Manhattan distances of a block of rows, the AVX2 kernel against the wide one (skipped where
// the CPU lacks AVX-512).
template <typename T, bool kWide>
void BM_ManhattanKernel(benchmark::State& state) {
  // The test for kWide comes first, so the AVX2 variant runs on any CPU that reaches it without
  // asking for AVX-512. Executing the wide kernel without that support would raise an illegal
  // instruction.
  if (kWide && !zyvo::rt::cpu_has_avx512()) {
    state.SkipWithError("no AVX-512 F and VL on this CPU");
    // SkipWithError only marks the run as skipped; it does not leave the function, so the return
    // is needed.
    return;
  }
  const int K = static_cast<int>(state.range(0));
  const int F = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  std::mt19937 rng(17);
  const std::vector<T> centers = random_values<T>(static_cast<size_t>(K) * F, rng, -3, 3);
  const std::vector<T> X = random_values<T>(static_cast<size_t>(rows) * F, rng, -3, 3);
  // Both kernels read the centers through this one layout and never the plain array, so the
  // comparison differs in the kernel alone. It is prepared before timing starts.
  const std::vector<T> layout = impl::manhattan_layout(centers.data(), K, F);
  std::vector<T> out(static_cast<size_t>(rows) * K);
  for (auto _ : state) {
    (kWide ? impl::avx512::manhattan_distances<T>
           : impl::avx2::manhattan_distances<T>)(X.data(), rows, layout.data(), K, F, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// Squared distances of rows x vectors five ways: the register-tiled kernel this CPU gets, one pair
// at a time with the vector squared_distance (the kernel's order, its loads shared by no other
// pair), the scalar twin, the AVX2 tiled kernel and the AVX-512 one (skipped where the CPU lacks
// it).
enum class SumsForm { kTiled = 0, kPerPair = 1, kTwin = 2, kAvx2 = 3, kAvx512 = 4 };

template <typename T>
void BM_SquaredDistances(benchmark::State& state) {
  // The form is a run-time argument, unlike the template flags of the other benchmarks, so one
  // instantiation per T covers all five.
  const auto form = static_cast<SumsForm>(state.range(0));
  if (form == SumsForm::kAvx512 && !zyvo::rt::cpu_has_avx512()) {
    state.SkipWithError("no AVX-512 F and VL on this CPU");
    return;
  }
  const int K = static_cast<int>(state.range(1));
  const int F = static_cast<int>(state.range(2));
  const int rows = static_cast<int>(state.range(3));
  std::mt19937 rng(17);
  const std::vector<T> V = random_values<T>(static_cast<size_t>(K) * F, rng, -3, 3);
  const std::vector<T> X = random_values<T>(static_cast<size_t>(rows) * F, rng, -3, 3);
  // Derived from V, K and F, so it must be rebuilt if any of them changes. The tiled, AVX2 and
  // AVX-512 forms take it; the per-pair form and the twin do not.
  const std::vector<T> tails = impl::tile_tails(V.data(), K, F);
  std::vector<T> out(static_cast<size_t>(rows) * K);
  for (auto _ : state) {
    // The switch sits inside the timed loop and runs once per iteration for every form, so its
    // small cost is shared by all and shows most at 1 row and 3 vectors.
    switch (form) {
      case SumsForm::kTiled:
        impl::tiled_squared_distances(X.data(), rows, V.data(), K, F, tails.data(), out.data(), K);
        break;
      case SumsForm::kPerPair:
        for (int r = 0; r < rows; ++r) {
          for (int k = 0; k < K; ++k) {
            // Results are row-major, K to a row: row 2, vector 5 with K = 32 lands at 2 * 32 + 5 =
            // 69.
            out[static_cast<size_t>(r) * K + k] = impl::squared_distance(
                X.data() + static_cast<size_t>(r) * F, V.data() + static_cast<size_t>(k) * F, F);
          }
        }
        break;
      case SumsForm::kTwin:
        impl::reference::tiled_squared_distances(X.data(), rows, V.data(), K, F, out.data(), K);
        break;
      case SumsForm::kAvx2:
        impl::avx2::tiled_sums<T, true>(X.data(), rows, V.data(), K, F, tails.data(), out.data(),
                                        K);
        break;
      case SumsForm::kAvx512:
        impl::avx512::tiled_sums<T, true>(X.data(), rows, V.data(), K, F, tails.data(), out.data(),
                                          K);
        break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // An item here is one row-vector pair, not a row: 256 rows against 1000 vectors count as 256000
  // items per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows * K);
}

// The nearest center of 256 rows of K distances, the vector scan against its scalar twin.
template <typename T, bool kScalar>
void BM_NearestCenter(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  constexpr int kRows = 256;
  std::mt19937 rng(17);
  // Distances are drawn directly from 0 to 10 rather than computed, so only the scan for the
  // minimum is timed.
  const std::vector<T> d = random_values<T>(static_cast<size_t>(kRows) * K, rng, 0, 10);
  for (auto _ : state) {
    // Adding up the returned values makes every call's result needed, so none of the 256 scans can
    // be optimized away.
    int sum = 0;
    for (int r = 0; r < kRows; ++r) {
      const T* row = d.data() + static_cast<size_t>(r) * K;
      // kScalar is a compile-time constant, so the choice need not cost a test per row.
      sum += kScalar ? impl::reference::nearest_center(row, K) : impl::nearest_center(row, K);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

// Times a single vector-matrix product per iteration. No item count is set, so the result is read
// as time per call, which grows roughly with F * F.
template <typename T, bool kScalar>
void BM_TriangularProduct(benchmark::State& state) {
  const int F = static_cast<int>(state.range(0));
  std::mt19937 rng(17);
  const std::vector<T> d = random_values<T>(F, rng, -1, 1);
  // The whole square is filled, F * F values, so the matrix is stored in full and not packed.
  const std::vector<T> U = random_values<T>(static_cast<size_t>(F) * F, rng, -1, 1);
  std::vector<T> y(F);
  for (auto _ : state) {
    if constexpr (kScalar) {
      impl::reference::upper_triangular_product(d.data(), U.data(), F, y.data());
    } else {
      impl::upper_triangular_product(d.data(), U.data(), F, y.data());
    }
    benchmark::DoNotOptimize(y.data());
  }
}

// Registers 2 x 2 x 2 = 8 runs. The argument order has to match the state.range indexes in
// BM_KMeans and BM_FullMixture, and the names are attached by position, so all three change
// together. One row shows the per-call overhead, 1024 rows the bulk rate.
void model_args(benchmark::internal::Benchmark* b) {
  for (const int K : {3, 16}) {
    for (const int F : {4, 32}) {
      for (const int rows : {1, 1024}) b->Args({K, F, rows});
    }
  }
  b->ArgNames({"clusters", "features", "rows"});
}

// Registers 3 x 2 x 2 = 12 runs. The distance goes first, as an integer that BM_PrototypeDistances
// casts back; K and F vary as pairs, not as a full grid.
void distance_args(benchmark::internal::Benchmark* b) {
  for (const auto distance : {impl::ClusterDistance::EUCLIDEAN, impl::ClusterDistance::MANHATTAN,
                              impl::ClusterDistance::COSINE}) {
    for (const auto& [K, F] : {std::pair{3, 4}, std::pair{32, 50}}) {
      for (const int rows : {1, 256}) b->Args({static_cast<int>(distance), K, F, rows});
    }
  }
  b->ArgNames({"distance", "clusters", "features", "rows"});
}

// The same shapes as distance_args without the distance, because the kernel under test is fixed.
void manhattan_args(benchmark::internal::Benchmark* b) {
  for (const auto& [K, F] : {std::pair{3, 4}, std::pair{32, 50}}) {
    for (const int rows : {1, 256}) b->Args({K, F, rows});
  }
  b->ArgNames({"clusters", "features", "rows"});
}

// Registers 5 x 3 x 2 = 30 runs. The literals are the values of SumsForm, so a new form needs an
// entry here as well as a case in the switch.
void sums_args(benchmark::internal::Benchmark* b) {
  for (const int form : {0, 1, 2, 3, 4}) {
    for (const auto& [K, F] : {std::pair{3, 4}, std::pair{32, 50}, std::pair{1000, 20}}) {
      for (const int rows : {1, 256}) b->Args({form, K, F, rows});
    }
  }
  b->ArgNames({"form", "vectors", "features", "rows"});
}

// From 4 to 128 features the square matrix grows from 16 to 16384 values.
void product_args(benchmark::internal::Benchmark* b) {
  for (const int F : {4, 16, 32, 64, 128}) b->Arg(F);
  b->ArgNames({"features"});
}

// In these pairs false runs the library code and true the plain scalar version, both with the same
// arguments, so their lines compare directly.
BENCHMARK(BM_KMeans<float, false>)->Apply(model_args);
BENCHMARK(BM_KMeans<float, true>)->Apply(model_args);
BENCHMARK(BM_KMeans<double, false>)->Apply(model_args);
BENCHMARK(BM_KMeans<double, true>)->Apply(model_args);
BENCHMARK(BM_FullMixture<float, false>)->Apply(model_args);
BENCHMARK(BM_FullMixture<float, true>)->Apply(model_args);
BENCHMARK(BM_FullMixture<double, false>)->Apply(model_args);
BENCHMARK(BM_FullMixture<double, true>)->Apply(model_args);
BENCHMARK(BM_PrototypeDistances<float, false>)->Apply(distance_args);
BENCHMARK(BM_PrototypeDistances<float, true>)->Apply(distance_args);
BENCHMARK(BM_PrototypeDistances<double, false>)->Apply(distance_args);
BENCHMARK(BM_PrototypeDistances<double, true>)->Apply(distance_args);
// Here the flag means width instead: false is the AVX2 kernel, true the AVX-512 one.
BENCHMARK(BM_ManhattanKernel<float, false>)->Apply(manhattan_args);
BENCHMARK(BM_ManhattanKernel<float, true>)->Apply(manhattan_args);
BENCHMARK(BM_ManhattanKernel<double, false>)->Apply(manhattan_args);
BENCHMARK(BM_ManhattanKernel<double, true>)->Apply(manhattan_args);
BENCHMARK(BM_SquaredDistances<float>)->Apply(sums_args);
BENCHMARK(BM_SquaredDistances<double>)->Apply(sums_args);
// Each Arg adds one run, so these cover 3, 32 and 100 distances per row.
BENCHMARK(BM_NearestCenter<float, false>)->Arg(3)->Arg(32)->Arg(100)->ArgName("centers");
BENCHMARK(BM_NearestCenter<float, true>)->Arg(3)->Arg(32)->Arg(100)->ArgName("centers");
BENCHMARK(BM_NearestCenter<double, false>)->Arg(3)->Arg(32)->Arg(100)->ArgName("centers");
BENCHMARK(BM_NearestCenter<double, true>)->Arg(3)->Arg(32)->Arg(100)->ArgName("centers");
BENCHMARK(BM_TriangularProduct<float, false>)->Apply(product_args);
BENCHMARK(BM_TriangularProduct<float, true>)->Apply(product_args);
BENCHMARK(BM_TriangularProduct<double, false>)->Apply(product_args);
BENCHMARK(BM_TriangularProduct<double, true>)->Apply(product_args);

}  // namespace
