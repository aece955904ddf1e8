// The local outlier factor's load, and the weights of the load's work. Model files of reference
// samples (normal values, 20 neighbours; tests/support/lof_models.h) loaded through the public
// API on one core and on the model's threads: scikit-learn's real sizes (100,000 x 10 at
// p = 1, 2, 3 and infinity; 20,000 x 10 at p = 3 with 10,000 verification rows) and the hostile
// files (5,000 denormal rows at p = 0.5 with warm-ups of 240,000 and 1,000,000 rows), each with
// the steps its load counted and its allowance. Then the tables alone over other shapes, metrics
// and neighbour counts with the CPU time per counted step, and each kind of step alone, whose
// time is what its weight (runtime/models/anomaly/detector_work.h) stands for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/load_work.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/anomaly/lof_distance.h"
#include "runtime/models/anomaly/lof_plain_distances.h"
#include "runtime/models/common/tiled_sums.h"
#include "support/lof_models.h"

namespace {

namespace impl = zyvo::rt::impl;

constexpr double kInf = INFINITY;

// Normal values times `scale`: 2^-1060 makes them denormal, as a hostile file may.
std::vector<double> random_rows(int64_t count, unsigned seed, double scale = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value(0, 1);
  std::vector<double> out(static_cast<size_t>(count));
  for (double& v : out) v = value(rng) * scale;
  return out;
}

// The exponent of a benchmark argument in hundredths, 0 standing for infinity.
double exponent_of(int64_t p100) { return p100 == 0 ? kInf : static_cast<double>(p100) / 100; }

// Arguments: samples, features, the Minkowski exponent in hundredths (0: infinity), the model's
// threads (1: one core), 1 for denormal reference values, the rows of a case (0: none; a
// verification case of normal values, or with denormal values a warm-up of zeros).
void BM_LofModelLoad(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int features = static_cast<int>(state.range(1));
  const double p = exponent_of(state.range(2));
  const bool denormal = state.range(4) != 0;
  const int case_rows = static_cast<int>(state.range(5));
  const double scale = denormal ? std::ldexp(1.0, -1060) : 1.0;
  const std::string metric = std::isinf(p) ? "chebyshev" : "minkowski";
  const std::string bytes =
      case_rows == 0
          ? zyvo::rt::testing::lof_model_file(samples, features, metric, p, true, 0, scale)
          : zyvo::rt::testing::lof_case_file(
                samples, features, metric, p, scale,
                {case_rows, denormal ? 0.0 : 1.0, /*verification=*/!denormal, 1});
  zyvo::rt::LoadOptions options;
  options.n_threads = static_cast<int>(state.range(3));
  bool loaded_ok = false;
  for (auto _ : state) {
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    loaded_ok = loaded.ok();
    // The refusal's count and what it counted: its first words.
    if (!loaded_ok) state.SetLabel(loaded.message().substr(0, 110));
    benchmark::DoNotOptimize(loaded);
  }
  zyvo::ZYVOModel model;
  model.ParseFromString(bytes);
  const impl::LoadLimits limits(bytes.size(), impl::load_work_bytes(model));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["allowance"] = static_cast<double>(limits.work_limit());
  state.counters["counted"] = static_cast<double>(impl::LoadLimits::last_work_charged());
  state.counters["loaded"] = loaded_ok ? 1 : 0;
}
BENCHMARK(BM_LofModelLoad)
    ->ArgNames({"n", "d", "p100", "threads", "denormal", "case_rows"})
    ->Args({100000, 10, 100, 1, 0, 0})
    ->Args({100000, 10, 200, 1, 0, 0})
    ->Args({100000, 10, 300, 1, 0, 0})
    ->Args({100000, 10, 0, 1, 0, 0})
    ->Args({20000, 10, 300, 1, 0, 10000})
    ->Args({100000, 10, 100, 8, 0, 0})
    ->Args({100000, 10, 200, 8, 0, 0})
    ->Args({100000, 10, 300, 8, 0, 0})
    ->Args({100000, 10, 0, 8, 0, 0})
    ->Args({20000, 10, 300, 8, 0, 10000})
    ->Args({5000, 1, 50, 1, 1, 240000})
    ->Args({5000, 1, 50, 1, 1, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Arguments: samples, features, the Minkowski exponent in hundredths (0 standing for infinity),
// neighbours, and the values' scale: 0 for normal values, 1 for denormal ones, 2 for values near
// 2^-20, whose high powers are denormal.
void BM_LofTables(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int features = static_cast<int>(state.range(1));
  const double p = exponent_of(state.range(2));
  const int k = static_cast<int>(state.range(3));
  const double scale = std::ldexp(1.0, state.range(4) == 1 ? -1060 : state.range(4) == 2 ? -20 : 0);
  const std::vector<double> reference = random_rows(int64_t{samples} * features, 5, scale);
  uint64_t as_it_runs = 0;
  for (auto _ : state) {
    auto node = impl::make_local_outlier_factor_node(reference, samples, features, k, "minkowski",
                                                     p, 0.0, {}, nullptr, UINT64_MAX, &as_it_runs);
    benchmark::DoNotOptimize(node);
  }
  const std::vector<uint8_t> awkward =
      impl::lof_awkward_rows(reference.data(), samples, features, p);
  const int64_t awkward_rows = std::count(awkward.begin(), awkward.end(), uint8_t{1});
  const double before =
      static_cast<double>(impl::lof_precompute_steps(samples, features, k, p, awkward_rows));
  const double steps =
      before + static_cast<double>(as_it_runs) / static_cast<double>(state.iterations());
  state.counters["counted_before"] = before;
  state.counters["ns_per_step"] = benchmark::Counter(
      steps * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LofTables)
    ->ArgNames({"n", "d", "p100", "k", "denormal"})
    ->Args({20000, 1, 200, 20, 0})
    ->Args({20000, 10, 200, 20, 0})
    ->Args({10000, 64, 200, 20, 0})
    ->Args({20000, 10, 100, 20, 0})
    ->Args({20000, 10, 0, 20, 0})
    ->Args({20000, 10, 300, 20, 0})
    ->Args({20000, 10, 150, 20, 0})
    ->Args({20000, 10, 400, 20, 0})
    ->Args({20000, 10, 6400, 20, 0})
    ->Args({10000, 64, 300, 20, 0})
    ->Args({20000, 1, 200, 2000, 0})
    ->Args({8000, 1, 200, 7999, 0})
    ->Args({4000, 10, 200, 20, 1})
    ->Args({4000, 10, 100, 20, 1})
    ->Args({4000, 10, 0, 20, 1})
    ->Args({4000, 10, 300, 20, 1})
    ->Args({2000, 10, 50, 20, 0})
    ->Args({2000, 10, 50, 20, 1})
    ->Args({2000, 10, 6400, 20, 1})
    ->Args({2000, 10, 6400, 20, 2})
    ->Args({2000, 10, 300, 20, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

// The kinds of step whose weights detector_work.h sets, each timed alone over 4,096 operands
// (a power, a root, a kernel function, a term of the vector kernels, a candidate of a
// selection, a neighbour of a sort), on operands that take the fast path or the awkward ones.
enum class Step : int {
  kPowerNormal,       // std::pow(|difference|, 3) of normal values
  kPowerHalfNormal,   // the same at p = 0.5
  kPowerDenormal,     // of denormal differences (p = 0.5)
  kPowerToDenormal,   // p = 64 on differences near 2^-16: the powers come out denormal
  kPowerToUnderflow,  // p = 3 on differences near 2^-340: the powers underflow
  kRootNormal,        // std::pow(sum, 1 / 3)
  kExpNormal,         // exp(-x), the RBF kernel
  kExpUnderflow,      // exp of -700 to -745, results near the denormals
  kTanh,              // the sigmoid kernel
  kTermEuclidean,     // a term of the tiled squared distances, normal values
  kTermEuclideanDenormal,
  kTermManhattan,  // a term of the plain kernel, normal values
  kTermManhattanDenormal,
  kSelection,  // a candidate of nth_element over k + 1,024 candidates
  kSort,       // a neighbour x bit of the sort of 20 neighbours
};

void BM_StepWeight(benchmark::State& state) {
  const Step step = static_cast<Step>(state.range(0));
  constexpr int kCount = 4096;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  std::vector<double> x(kCount);
  const auto fill = [&](double scale) {
    for (double& v : x) v = unit(rng) * scale;
  };
  double operations = kCount;  // of the step, a pass
  double sink = 0.0;
  std::vector<double> reference, queries, columns, tails, out;
  std::vector<impl::LofCandidate> candidates(1044), shuffled(1044);
  constexpr int kRows = 16, kChunk = impl::kLofChunkRows, kWidth = 16;
  const auto setup_tiles = [&](double scale) {
    reference = random_rows(int64_t{kChunk} * kWidth, 7, scale);
    queries = random_rows(int64_t{kRows} * kWidth, 8, scale);
    columns = impl::lof_chunk_columns(reference.data(), kChunk, kWidth);
    tails = impl::tile_tails(reference.data(), kChunk, kWidth);
    out.assign(size_t{kRows} * kChunk, 0.0);
    operations = double{kRows} * kChunk * kWidth;
  };
  switch (step) {
    case Step::kPowerNormal:
    case Step::kPowerHalfNormal:
    case Step::kRootNormal:
    case Step::kExpNormal:
    case Step::kTanh:
      fill(1.0);
      break;
    case Step::kPowerDenormal:
      fill(std::ldexp(1.0, -1060));
      break;
    case Step::kPowerToDenormal:
      fill(std::ldexp(1.0, -16));
      break;
    case Step::kPowerToUnderflow:
      fill(std::ldexp(1.0, -340));
      break;
    case Step::kExpUnderflow:
      for (double& v : x) v = 700.0 + 45.0 * unit(rng);
      break;
    case Step::kTermEuclidean:
    case Step::kTermManhattan:
      setup_tiles(1.0);
      break;
    case Step::kTermEuclideanDenormal:
    case Step::kTermManhattanDenormal:
      setup_tiles(std::ldexp(1.0, -1060));
      break;
    case Step::kSelection:
    case Step::kSort:
      for (size_t i = 0; i < candidates.size(); ++i) {
        candidates[i] = {unit(rng), static_cast<int>(i)};
      }
      operations = step == Step::kSelection ? 1044.0 : 20.0 * 5;
      break;
  }
  for (auto _ : state) {
    switch (step) {
      case Step::kPowerNormal:
      case Step::kPowerToUnderflow:
        for (const double v : x) sink += std::pow(v, 3.0);
        break;
      case Step::kPowerHalfNormal:
      case Step::kPowerDenormal:
        for (const double v : x) sink += std::pow(v, 0.5);
        break;
      case Step::kPowerToDenormal:
        for (const double v : x) sink += std::pow(v, 64.0);
        break;
      case Step::kRootNormal:
        for (const double v : x) sink += std::pow(v, 1.0 / 3.0);
        break;
      case Step::kExpNormal:
        for (const double v : x) sink += std::exp(-v);
        break;
      case Step::kExpUnderflow:
        for (const double v : x) sink += std::exp(-v);
        break;
      case Step::kTanh:
        for (const double v : x) sink += std::tanh(v);
        break;
      case Step::kTermEuclidean:
      case Step::kTermEuclideanDenormal:
        impl::tiled_squared_distances(queries.data(), kRows, reference.data(), kChunk, kWidth,
                                      tails.data(), out.data(), kChunk);
        sink += out[5];
        break;
      case Step::kTermManhattan:
      case Step::kTermManhattanDenormal:
        impl::lof_plain_distances(queries.data(), kRows, kWidth, columns.data(), kChunk, true,
                                  out.data(), kChunk);
        sink += out[5];
        break;
      case Step::kSelection:
        shuffled = candidates;
        std::nth_element(shuffled.begin(), shuffled.begin() + 19, shuffled.end(), impl::nearer);
        sink += shuffled[19].distance;
        break;
      case Step::kSort:
        shuffled.assign(candidates.begin(), candidates.begin() + 20);
        std::sort(shuffled.begin(), shuffled.end(), impl::nearer);
        sink += shuffled[0].distance;
        break;
    }
    benchmark::DoNotOptimize(sink);
  }
  state.counters["ns_per_step"] =
      benchmark::Counter(operations * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_StepWeight)->DenseRange(0, static_cast<int>(Step::kSort))->MinTime(0.2);

}  // namespace
