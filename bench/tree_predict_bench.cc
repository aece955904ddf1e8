// Throughput of the tree-ensemble strategies and of the missing-value scan, on random
// single-output LESS_THAN ensembles (fixed seed).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/graph/thread_pool.h"
#include "runtime/tree/nan_scan.h"
#include "runtime/tree/tree_engine.h"
#include "runtime/tree/tree_flags.h"
#include "runtime/tree/tree_predict.h"

namespace zyvo::rt::impl {
namespace {

constexpr int kFeatures = 32;

// A complete tree of the given depth with random features and thresholds in [-1, 1].
FlatTree<float> random_tree(std::mt19937& rng, int depth) {
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> feature(0, kFeatures - 1);
  FlatTree<float> tree;
  const int branches = (1 << depth) - 1;
  tree.num_nodes = 2 * branches + 1;
  for (int i = 0; i < tree.num_nodes; ++i) {
    const bool leaf = i >= branches;
    tree.split_feature.push_back(leaf ? -1 : feature(rng));
    tree.threshold.push_back(leaf ? 0 : unit(rng));
    tree.first_child.push_back(leaf ? -1 : 2 * i + 1);
    tree.second_child.push_back(leaf ? -1 : 2 * i + 2);
    tree.default_child.push_back(leaf ? -1 : 2 * i + 2);
    tree.split_op.push_back(SplitOp::LESS_THAN);
    tree.leaf_value.push_back(unit(rng));
    tree.category_offset.push_back(0);
    tree.category_count.push_back(0);
  }
  compute_tree_flags(tree);
  return tree;
}

TreeEnsembleModel<float> random_model(int n_trees, int depth) {
  std::mt19937 rng(1234);
  TreeEnsembleModel<float> model;
  for (int t = 0; t < n_trees; ++t) model.trees.push_back(random_tree(rng, depth));
  model.n_trees = n_trees;
  prepare_tree_ensemble_model(model);
  return model;
}

std::vector<float> random_rows(int rows) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::vector<float> x(static_cast<size_t>(rows) * kFeatures);
  for (float& v : x) v = unit(rng);
  return x;
}

void BM_Strategy(benchmark::State& state, TreeStrategy strategy, int rows) {
  const auto model = random_model(static_cast<int>(state.range(0)), 6);
  const std::vector<float> x = random_rows(rows);
  std::vector<float> out(rows);
  ThreadPool pool(4);
  for (auto _ : state) {
    predict_with_strategy(model, x.data(), rows, out.data(), nullptr, kFeatures, &pool, strategy);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK_CAPTURE(BM_Strategy, general_loop_512_rows, TreeStrategy::GENERAL_LOOP, 512)->Arg(100);
BENCHMARK_CAPTURE(BM_Strategy, direct_per_tree_512_rows, TreeStrategy::DIRECT_PER_TREE, 512)->Arg(100);
BENCHMARK_CAPTURE(BM_Strategy, forest_one_row, TreeStrategy::FOREST_ONE_ROW, 1)->Arg(100)->Arg(500);
BENCHMARK_CAPTURE(BM_Strategy, one_row_loop, TreeStrategy::ONE_ROW_LOOP, 1)->Arg(100)->Arg(500);
BENCHMARK_CAPTURE(BM_Strategy, tree_parallel_one_row, TreeStrategy::TREE_PARALLEL_SUM, 1)->Arg(500);

void BM_NanScan(benchmark::State& state, bool vectorised) {
  const std::vector<float> x = random_rows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const bool found = vectorised ? contains_nan(x.data(), static_cast<int64_t>(x.size()))
                                  : contains_nan_scalar(x.data(), static_cast<int64_t>(x.size()));
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(x.size() * sizeof(float)));
}

BENCHMARK_CAPTURE(BM_NanScan, avx2, true)->Arg(1024);
BENCHMARK_CAPTURE(BM_NanScan, scalar, false)->Arg(1024);

}  // namespace
}  // namespace zyvo::rt::impl
