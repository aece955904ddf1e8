// Throughput of the row-distance kernels against their scalar twins, and of the nearest-neighbour
// operator and imputer over 10,000 training rows of 32 features.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/distance_kernels.h"

namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::Tensor;

// The width is also the row stride of the flat training matrix: row i starts at element i * 32,
// and the whole matrix is 320,000 floats.
constexpr int kTrain = 10000;
constexpr int kWidth = 32;

// The generator is seeded on each call, so one seed repeats the same values and both variants of a
// kernel are timed on equal data. Callers give queries another seed than the training rows; with
// the same seed the first query would equal training row 0 and lie at distance zero.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(rng);
  return v;
}

// One query against every training row: the distance sums alone.
template <bool kReference, bool kCosine>
void BM_DistanceScan(benchmark::State& state) {
  const std::vector<float> t = random_floats(size_t{kTrain} * kWidth, 1);
  const std::vector<float> q = random_floats(kWidth, 2);
  for (auto _ : state) {
    float acc = 0.0f;
    for (int i = 0; i < kTrain; ++i) {
      const float* row = t.data() + int64_t{i} * kWidth;
      if constexpr (kCosine) {
        const impl::CosineSums s = kReference ? impl::reference::cosine_sums(q.data(), row, kWidth)
                                              : impl::cosine_sums(q.data(), row, kWidth);
        // All three sums go into the accumulator, so the compiler can't drop the work behind one
        // that is not used.
        acc += s.ab + s.aa + s.bb;
      } else {
        acc += kReference ? impl::reference::squared_distance(q.data(), row, kWidth)
                          : impl::squared_distance(q.data(), row, kWidth);
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  // An item is one query-to-row distance, so each iteration counts as 10,000 items.
  state.SetItemsProcessed(state.iterations() * kTrain);
}
// The arguments are kReference, then kCosine: squared distance vectorised and scalar, then the
// cosine sums in the same order.
BENCHMARK(BM_DistanceScan<false, false>);
BENCHMARK(BM_DistanceScan<true, false>);
BENCHMARK(BM_DistanceScan<false, true>);
BENCHMARK(BM_DistanceScan<true, true>);

// The kind names the field that holds the value, so each of these helpers sets the two together.
impl::AttrVal text(const std::string& s) {
  impl::AttrVal a;
  a.kind = impl::AttrKind::STRING;
  a.s = s;
  return a;
}
// The string is a key of the ValueStore, not data: it has to match a name that fill_training
// stores.
impl::AttrVal tensor_ref(const std::string& name) {
  impl::AttrVal a;
  a.kind = impl::AttrKind::TENSOR_REF;
  a.tensor_ref = name;
  return a;
}
impl::AttrVal real(double f) {
  impl::AttrVal a;
  a.kind = impl::AttrKind::FLOAT;
  a.f = f;
  return a;
}

void fill_training(impl::ValueStore& store, int queries) {
  store.values["train"] =
      Tensor::from_floats(kTrain, kWidth, random_floats(size_t{kTrain} * kWidth, 1));
  std::vector<float> labels(kTrain);
  // Labels cycle through 0, 1, 2, which keeps them below the n_classes of 3 given to the operator;
  // class 0 gets 3,334 rows, the others 3,333 each.
  for (int i = 0; i < kTrain; ++i) labels[i] = static_cast<float>(i % 3);
  store.values["labels"] = Tensor::from_floats(kTrain, 1, std::move(labels));
  store.values["x"] =
      Tensor::from_floats(queries, kWidth, random_floats(size_t(queries) * kWidth, 2));
}

// range(0): queries; range(1): 0 Euclidean, 1 cosine; range(2): 0 k = 5, 1 radius.
void BM_KnnOperator(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  impl::ValueStore store;
  fill_training(store, queries);
  impl::AttrMap attrs = {{"train_features", tensor_ref("train")},
                         {"train_targets", tensor_ref("labels")},
                         {"n_classes", [] {
                            // A lambda called on the spot builds the integer attribute inside the
                            // initialiser list.
                            impl::AttrVal a;
                            a.kind = impl::AttrKind::INT;
                            a.i = 3;
                            return a;
                          }()}};
  if (state.range(1) == 1) attrs["metric"] = text("cosine");
  if (state.range(2) == 1) {
    attrs["neighbor_mode"] = text("radius");
    // About 1 to 2 % of the rows lie within these radii of a query.
    attrs["radius"] = real(state.range(1) == 1 ? 0.6 : 3.5);
  }
  for (auto _ : state) {
    const zyvo::rt::Status s = impl::op_knn(store, queries, {"x"}, {"label", "prob"}, attrs);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetItemsProcessed(state.iterations() * queries);
}
// The product gives 3 * 2 * 2 = 12 runs.
BENCHMARK(BM_KnnOperator)
    ->ArgsProduct({{1, 64, 1024}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// 64 query rows with 10 % of their cells missing, k = 5.
void BM_KnnImputer(benchmark::State& state) {
  const int queries = 64;
  impl::ValueStore store;
  fill_training(store, queries);
  std::vector<float> x = random_floats(size_t{queries} * kWidth, 3);
  std::mt19937 rng(4);
  for (float& v : x) {
    // About 205 of the 2,048 cells become NaN. With 32 cells a row, only some 3 % of rows (0.9^32)
    // are expected to stay complete, so nearly every query has something to impute.
    if (rng() % 10 == 0) v = std::nanf("");
  }
  // Replaces the complete "x" that fill_training stored; the training rows stay without gaps.
  store.values["x"] = Tensor::from_floats(queries, kWidth, std::move(x));
  const impl::AttrMap attrs = {{"train_features", tensor_ref("train")}};
  for (auto _ : state) {
    const zyvo::rt::Status s = impl::op_knn_imputer(store, queries, {"x"}, {"y"}, attrs);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetItemsProcessed(state.iterations() * queries);
}
BENCHMARK(BM_KnnImputer)->Unit(benchmark::kMicrosecond);

}  // namespace
