// Throughput and latency of every tree-ensemble prediction strategy against the general loop,
// on generated ensembles of complete LESS_THAN trees over 50 features and on grown forests of
// class shares (fixed seeds), and of the kernels against their scalar references. bench/README.md
// has a run and its results.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/model_batches.h"
#include "runtime/core/cpu_features.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/models/tree/compact_walk.h"
#include "runtime/models/tree/eight_lane_walk.h"
#include "runtime/models/tree/leaf_vector_add.h"
#include "runtime/models/tree/nan_scan.h"
#include "runtime/models/tree/perfect_forest_walk.h"
#include "runtime/models/tree/stump_walk.h"
#include "runtime/models/tree/tree_batch_walk.h"
#include "runtime/models/tree/tree_engine.h"
#include "runtime/models/tree/tree_flags.h"
#include "runtime/models/tree/tree_predict.h"

namespace zyvo::rt::impl {
namespace {

// This is also the row stride of the shared input. Complete and grown trees alike draw features
// from 0 to 49, so each walk below has to be handed the same value as its stride.
constexpr int kFeatures = 50;
constexpr int kClasses = 3;
// The largest batch registered below equals this size. predict_rows wraps back to row 0 but does
// not shorten a batch, so a larger one would read past the input.
constexpr int kMaxRows = 100000;
constexpr int kPoolWorkers = 4;
// The grown forests: rows sampled per tree, classes per leaf.
constexpr int kForestSample = 4000;
constexpr int kForestClasses = 5;

// A complete tree of the given depth: random features, thresholds and leaf values in [-1, 1];
// NaN goes to the second child.
template <FloatOrDouble T>
FlatTree<T> complete_tree(std::mt19937& rng, int depth) {
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> feature(0, kFeatures - 1);
  FlatTree<T> tree;
  // Nodes are numbered as in a binary heap: branches first, then leaves, with the children of i at
  // 2i + 1 and 2i + 2. Depth 3 gives 7 branches (0 to 6) and 8 leaves (7 to 14), and branch 6
  // points at 13 and 14.
  const int branches = (1 << depth) - 1;
  tree.num_nodes = 2 * branches + 1;
  for (int i = 0; i < tree.num_nodes; ++i) {
    const bool leaf = i >= branches;
    // A branch draws a feature, a threshold and a value, in that order, and a leaf draws a value
    // alone. Reordering these lines changes every tree that a fixed seed yields.
    tree.split_feature.push_back(leaf ? -1 : feature(rng));
    tree.threshold.push_back(leaf ? T(0) : static_cast<T>(unit(rng)));
    tree.first_child.push_back(leaf ? -1 : 2 * i + 1);
    tree.second_child.push_back(leaf ? -1 : 2 * i + 2);
    // The default matches what the comparison itself does with NaN: NaN < threshold is false,
    // which also leads to the second child.
    tree.default_child.push_back(leaf ? -1 : 2 * i + 2);
    tree.split_op.push_back(SplitOp::LESS_THAN);
    // Branches get a value as well, which keeps every per-node array the same length and indexable
    // by node number.
    tree.leaf_value.push_back(static_cast<T>(unit(rng)));
    tree.category_offset.push_back(0);
    tree.category_count.push_back(0);
  }
  compute_tree_flags(tree);
  return tree;
}

// Selects what model() sets beyond the trees: GROUPED deals the trees out to three classes,
// WEIGHTED_STUMPS gives each a weight of 0.5, and SINGLE_OUTPUT keeps the defaults.
// WEIGHTED_STUMPS does not force the depth; its registration has to pass 1.
enum class Shape { SINGLE_OUTPUT, GROUPED, WEIGHTED_STUMPS };

// Models are built once per shape and kept for the whole run.
template <FloatOrDouble T>
const TreeEnsembleModel<T>& model(Shape shape, int n_trees, int depth) {
  // Each T has its own cache. Adding entries to a std::map moves none of the others, and the
  // models sit behind pointers, so a returned reference holds for the rest of the run.
  static std::map<std::tuple<Shape, int, int>, std::unique_ptr<TreeEnsembleModel<T>>> cache;
  auto& slot = cache[{shape, n_trees, depth}];
  if (slot) return *slot;
  // The seed leaves out the shape and T. GROUPED and SINGLE_OUTPUT models of equal size therefore
  // hold the same trees, and float trees are the double ones rounded. For 100 trees of depth 6 it
  // is 1234 + 3100 + 6 = 4340.
  std::mt19937 rng(1234 + n_trees * 31 + depth);
  auto m = std::make_unique<TreeEnsembleModel<T>>();
  for (int t = 0; t < n_trees; ++t) m->trees.push_back(complete_tree<T>(rng, depth));
  m->n_trees = n_trees;
  m->n_features = kFeatures;
  if (shape == Shape::GROUPED) {
    m->n_outputs = kClasses;
    // Trees are dealt out in turn: of 100 trees, class 0 gets 34 and classes 1 and 2 get 33 each.
    for (int t = 0; t < n_trees; ++t) m->tree_group.push_back(t % kClasses);
  }
  if (shape == Shape::WEIGHTED_STUMPS) {
    m->aggregation = AggregationKind::WEIGHTED_SUM;
    m->tree_weights.assign(n_trees, T(0.5));
  }
  // Comes after the trees, groups and weights are in place. Nothing here prepares a cached model a
  // second time, so a field set later would not be taken into account.
  prepare_tree_ensemble_model(*m);
  slot = std::move(m);
  return *slot;
}

// kMaxRows rows of uniform values in [-1, 1]; with_nan: about one value in 200 is NaN, so that
// every batch above one row holds some.
template <FloatOrDouble T>
const std::vector<T>& input(bool with_nan) {
  // Each matrix is filled on first request, and an empty vector marks one not yet built. At five
  // million values, a float matrix takes 20 MB and a double one 40 MB.
  static std::vector<T> clean, holed;
  std::vector<T>& x = with_nan ? holed : clean;
  if (!x.empty()) return x;
  // Both matrices start from the same seed, so the one with NaN equals the other except at its
  // holes, and a pair of runs with and without NaN differs in nothing else.
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> unit(-1, 1);
  x.resize(static_cast<size_t>(kMaxRows) * kFeatures);
  for (T& v : x) v = static_cast<T>(unit(rng));
  if (with_nan) {
    // A step of 200 values is exactly four rows of 50, so the holes all fall in column 37, in rows
    // 0, 4, 8 and so on. A batch of 16 rows holds four. Only splits on feature 37 meet a NaN, and
    // another kFeatures would change that pattern.
    for (size_t i = 37; i < x.size(); i += 200) x[i] = std::numeric_limits<T>::quiet_NaN();
  }
  return x;
}

// The workers start at the first call and are then shared, so no benchmark times the creation of
// threads.
ThreadPool& pool() {
  static ThreadPool shared(kPoolWorkers);
  return shared;
}

// Call it after the timing loop, when the iteration count is final. kIsRate divides by the elapsed
// time and kInvert takes the reciprocal: 1000 rows through 100 trees in 1 ms an iteration give 1e6
// rows per second and 1e-8 s per tree and row.
void report(benchmark::State& state, int rows, int n_trees) {
  const double row_count = static_cast<double>(state.iterations()) * rows;
  state.counters["rows_per_s"] = benchmark::Counter(row_count, benchmark::Counter::kIsRate);
  state.counters["s_per_tree_row"] = benchmark::Counter(
      row_count * n_trees, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `rows` rows a call through `strategy`, or the strategy predict_impl chooses when `driver` is
// set. Each call predicts the next rows of the input, so that small batches meet fresh rows, as a
// server's do, rather than rows whose every branch the predictor has learnt.
template <FloatOrDouble T>
void predict_rows(benchmark::State& state, const TreeEnsembleModel<T>& m, const std::vector<T>& x,
                  int rows, TreeStrategy strategy, bool driver, ThreadPool* workers) {
  std::vector<T> out(static_cast<size_t>(rows) * m.n_outputs);
  int64_t first = 0;
  for (auto _ : state) {
    // Starts again at row 0 when a whole batch no longer fits. Batches of 256 use rows 0 to 99,839
    // and leave the last 160 unread; a batch of 100,000 rows starts at row 0 every time.
    if (first + rows > kMaxRows) first = 0;
    const T* rows_x = x.data() + first * kFeatures;
    first += rows;
    // `strategy` is not read on the driver's path, so the GENERAL_LOOP that driver registrations
    // pass is only a filler.
    if (driver) {
      predict_impl(m, rows_x, rows, out.data(), nullptr, kFeatures, workers);
    } else {
      predict_with_strategy(m, rows_x, rows, out.data(), nullptr, kFeatures, workers, strategy);
    }
    // The pointer is made visible and memory is treated as read and changed, so the compiler has
    // to carry out the writes to `out` in every iteration.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, rows, m.n_trees);
}

// One strategy forced on (shape, trees, depth) over `rows` rows; `driver` lets predict_impl
// choose instead.
template <FloatOrDouble T>
void BM_Predict(benchmark::State& state, Shape shape, TreeStrategy strategy, bool driver,
                bool with_nan) {
  // The positions follow the ArgNames order of the registrations: trees, depth, rows.
  const int n_trees = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  // The model and the input are built, or found in their caches, while the arguments are
  // evaluated, before the timing loop starts.
  predict_rows(state, model<T>(shape, n_trees, depth), input<T>(with_nan), rows, strategy, driver,
               &pool());
}

// Kernels against their scalar references and the walk they replace, over 9,600 rows.
constexpr int kKernelRows = 9600;  // 80 blocks of 120 rows

// `form` is an index into stump_forms in register_precision: 0 is the vector kernel, 1 its scalar
// twin, 2 the batch walk that also takes deeper trees. `acc` is not cleared between iterations;
// its contents are never checked, and a clear would add to the measured time.
template <FloatOrDouble T>
void BM_StumpKernel(benchmark::State& state, int form) {
  std::mt19937 rng(5);
  const FlatTree<T> stump = complete_tree<T>(rng, 1);
  const std::vector<T>& x = input<T>(false);
  std::vector<T> acc(kKernelRows);
  for (auto _ : state) {
    if (form == 0) traverse_batch_stump(stump, x.data(), kKernelRows, kFeatures, acc.data());
    if (form == 1) traverse_batch_stump_scalar(stump, x.data(), kKernelRows, kFeatures, acc.data());
    if (form == 2) traverse_batch_accum(stump, x.data(), kKernelRows, kFeatures, acc.data(), 0);
    benchmark::DoNotOptimize(acc.data());
  }
  report(state, kKernelRows, 1);
}

void BM_EightLaneKernel(benchmark::State& state, bool vectorised) {
  std::mt19937 rng(6);
  const FlatTree<float> tree = complete_tree<float>(rng, static_cast<int>(state.range(0)));
  const std::vector<float>& x = input<float>(true);
  std::vector<float> out(kKernelRows);
  // Blocks of 120 rows (15 groups of eight), as the blocked walk hands them over.
  constexpr int kBlock = 120;
  for (auto _ : state) {
    // 9,600 is a multiple of 120, so the 80 blocks cover every row. With a row count that is not,
    // this condition would skip the tail while report() still counted it.
    for (int r = 0; r + kBlock <= kKernelRows; r += kBlock) {
      const float* rows = x.data() + static_cast<int64_t>(r) * kFeatures;
      if (vectorised) {
        eight_lane_walk(tree, rows, kFeatures, false, kBlock / 8, out.data() + r);
      } else {
        eight_lane_walk_scalar(tree, rows, kFeatures, false, kBlock / 8, out.data() + r);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, kKernelRows, 1);
}

// The forms of the perfect-forest walk.
enum class PerfectForm { AVX512, AVX2, SCALAR };

// One complete tree's perfect layout over the same blocks, NaN input: the 512-bit and 256-bit
// walks against their row-by-row twin.
template <FloatOrDouble T>
void BM_PerfectWalkKernel(benchmark::State& state, PerfectForm form) {
  // The seed is that of BM_EightLaneKernel and so is the input, so at depths 6 and 10 the float
  // runs of both benchmarks walk the same tree over the same rows.
  std::mt19937 rng(6);
  TreeEnsembleModel<T> m;
  m.trees.push_back(complete_tree<T>(rng, static_cast<int>(state.range(0))));
  m.n_trees = 1;
  // The walks below read m.perfect and not m.trees, so the model has to be prepared before the
  // loop even though it holds a single tree.
  prepare_tree_ensemble_model(m);
  const std::vector<T>& x = input<T>(true);
  std::vector<T> out(kKernelRows);
  constexpr int kBlock = 120;
  for (auto _ : state) {
    for (int r = 0; r + kBlock <= kKernelRows; r += kBlock) {
      const T* rows = x.data() + static_cast<int64_t>(r) * kFeatures;
      // The form is picked once per block, which spreads the cost of the branch over 120 rows and
      // makes it equal for the three forms.
      switch (form) {
        // register_precision leaves this form out when cpu_has_avx512() is false, as its
        // instructions would stop the process on such a machine.
        case PerfectForm::AVX512:
          perfect_tree_walk_avx512(m.perfect, 0, rows, kFeatures, kBlock, out.data() + r, 1);
          break;
        case PerfectForm::AVX2:
          perfect_tree_walk_avx2(m.perfect, 0, rows, kFeatures, kBlock, out.data() + r, 1);
          break;
        case PerfectForm::SCALAR:
          perfect_tree_walk_scalar(m.perfect, 0, rows, kFeatures, kBlock, out.data() + r, 1);
          break;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, kKernelRows, 1);
}

// A random forest's shape: trees grown by random splits of a sample of the input's rows until a
// split separates none, their leaves holding class shares of one class each, as fully grown
// trees have them.
template <FloatOrDouble T>
FlatTree<T> grown_tree(std::mt19937& rng, int sample, int classes) {
  const std::vector<T>& x = input<T>(false);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> feature(0, kFeatures - 1);
  FlatTree<T> tree;
  tree.leaf_width = classes;
  // The tree grows breadth first. pending[i] holds the sampled rows that reach node i, so a
  // position in `pending` is also a node number, and the loop ends once no node has added further
  // children.
  std::vector<std::vector<int>> pending(1);
  // unit(rng) stays below 1, so the indices run from 0 to 99,999. Rows are drawn with replacement;
  // copies of one row can never be separated and end in the same leaf.
  for (int i = 0; i < sample; ++i) pending[0].push_back(static_cast<int>(unit(rng) * kMaxRows));
  for (size_t i = 0; i < pending.size(); ++i) {
    // Taken by value because the push_backs at the end of the loop may reallocate `pending`, which
    // would leave a reference dangling.
    const std::vector<int> rows = pending[i];
    int f = -1;
    double threshold = 0;
    if (rows.size() > 1) {
      f = feature(rng);
      // The first row's own value is the threshold, so that row goes to the first child and
      // `first` cannot be empty after a split. With values 0.2, -0.5 and 0.7 the threshold is 0.2,
      // and the children get two rows and one.
      threshold = static_cast<double>(x[static_cast<size_t>(rows[0]) * kFeatures + f]);
    }
    std::vector<int> first, second;
    for (int r = 0; f >= 0 && r < static_cast<int>(rows.size()); ++r) {
      const double v = static_cast<double>(x[static_cast<size_t>(rows[r]) * kFeatures + f]);
      (v <= threshold ? first : second).push_back(rows[r]);
    }
    // A node with one row has f == -1 and is a leaf at once. One with several rows becomes a leaf
    // when its first row holds the largest value of the drawn feature, because `second` is then
    // empty; no other feature is tried.
    const bool leaf = f < 0 || first.empty() || second.empty();
    tree.split_feature.push_back(leaf ? -1 : f);
    // The threshold came from a T, so converting it back is exact and a walk in T sends each
    // sampled row the way it went here.
    tree.threshold.push_back(leaf ? T(0) : static_cast<T>(threshold));
    // Leaves carry the operator too, so the whole tree has a single one. It must agree with the <=
    // used above to divide the rows and with the CompactCompare::LE that the compact kernels are
    // instantiated with.
    tree.split_op.push_back(SplitOp::LESS_OR_EQUAL);
    tree.category_offset.push_back(0);
    tree.category_count.push_back(0);
    if (leaf) {
      tree.first_child.push_back(-1);
      tree.second_child.push_back(-1);
      tree.default_child.push_back(-1);
      // This is the offset of the leaf's first share and not the leaf's ordinal, so it is taken
      // before the shares are appended. With five classes, successive leaves get 0, 5 and 10.
      tree.leaf_vector_index.push_back(static_cast<int32_t>(tree.leaf_vector.size()));
      // The class comes from the row's number, not from its features: row 4003 with five classes
      // gives class 3 a share of 1 and the others 0. `rows` can be empty only at the root of a
      // tree grown from no sample, since a split with an empty side is turned into a leaf.
      const int k = rows.empty() ? 0 : rows[0] % classes;
      for (int c = 0; c < classes; ++c) tree.leaf_vector.push_back(c == k ? T(1) : T(0));
      continue;
    }
    // The size before the two pushes is the number the first child will get, so `first` has to be
    // pushed before `second`. With three nodes pending, the children become 3 and 4.
    const int child = static_cast<int>(pending.size());
    tree.first_child.push_back(child);
    tree.second_child.push_back(child + 1);
    tree.default_child.push_back(child + 1);
    tree.leaf_vector_index.push_back(-1);
    pending.push_back(first);
    pending.push_back(second);
  }
  tree.num_nodes = static_cast<int32_t>(pending.size());
  compute_tree_flags(tree);
  return tree;
}

// An averaged forest of grown trees with class shares (random forests as the guide writes them).
template <FloatOrDouble T>
const TreeEnsembleModel<T>& forest_model(int n_trees, int sample, int classes) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<TreeEnsembleModel<T>>> cache;
  auto& slot = cache[{n_trees, sample, classes}];
  if (slot) return *slot;
  // `classes` is left out of the seed and does not affect how rows are divided. The one-tree
  // forests of five and of ten classes used by the kernel benchmarks therefore have the same
  // splits and differ only in their leaf vectors.
  std::mt19937 rng(77 + n_trees + sample);
  auto m = std::make_unique<TreeEnsembleModel<T>>();
  for (int t = 0; t < n_trees; ++t) m->trees.push_back(grown_tree<T>(rng, sample, classes));
  m->n_trees = n_trees;
  m->n_features = kFeatures;
  // Has to equal the leaf_width that grown_tree sets, as each leaf holds one share per output.
  m->n_outputs = classes;
  m->aggregation = AggregationKind::AVERAGE;
  prepare_tree_ensemble_model(*m);
  slot = std::move(m);
  return *slot;
}

// The forest over `rows` rows: the general loop (every tree once per class), the grouped block
// walk over the compact records, or the driver's choice.
template <FloatOrDouble T>
void BM_Forest(benchmark::State& state, TreeStrategy strategy, bool driver) {
  const int n_trees = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  // No pool is handed over here, whereas BM_Predict passes the shared one; keep this in mind when
  // setting their rates side by side.
  predict_rows(state, forest_model<T>(n_trees, kForestSample, kForestClasses), input<T>(false),
               rows, strategy, driver, nullptr);
}

// One grown tree's compact records over 9,600 rows: eight rows in lockstep against the
// row-by-row reference, and the leaf vectors added by the 256-bit kernel against its twin.
enum class CompactForm { LOCKSTEP, REFERENCE };

// Both forms fill `leaves` from the same tree and rows, so the difference in time is that between
// walking rows together and one by one. The 9,600 rows make 1,200 full groups of eight, with no
// remainder to walk separately.
template <FloatOrDouble T>
void BM_CompactWalkKernel(benchmark::State& state, CompactForm form) {
  const TreeEnsembleModel<T>& m = forest_model<T>(1, kForestSample, kForestClasses);
  const std::vector<T>& x = input<T>(false);
  std::vector<int32_t> leaves(kKernelRows);
  const int32_t root = m.compact.trees[0].root;
  for (auto _ : state) {
    if (form == CompactForm::LOCKSTEP) {
      compact_rows_lockstep<T, CompactCompare::LE, false, 8>(m.compact, root, x.data(), kFeatures,
                                                             kKernelRows, leaves.data());
    } else {
      for (int r = 0; r < kKernelRows; ++r) {
        leaves[r] = compact_leaf<T, CompactCompare::LE, false>(
            m.compact, root, x.data() + static_cast<int64_t>(r) * kFeatures);
      }
    }
    benchmark::DoNotOptimize(leaves.data());
  }
  report(state, kKernelRows, 1);
}

template <FloatOrDouble T>
void BM_LeafVectorAddKernel(benchmark::State& state, bool vectorised) {
  // Ten classes, as scikit-learn's digits have.
  constexpr int kDigits = 10;
  const TreeEnsembleModel<T>& m = forest_model<T>(1, kForestSample, kDigits);
  const std::vector<T>& x = input<T>(false);
  std::vector<int32_t> leaves(kKernelRows);
  // The walk runs once, before the timing loop, so only the addition is measured. Both variants
  // then add the same leaves in the same order.
  compact_rows_lockstep<T, CompactCompare::LE, false, 8>(
      m.compact, m.compact.trees[0].root, x.data(), kFeatures, kKernelRows, leaves.data());
  // Zeroed once and not between iterations, so the sums keep growing. That does not matter here,
  // because only the time of the additions is reported.
  std::vector<T> cells(static_cast<size_t>(kKernelRows) * kDigits);
  for (auto _ : state) {
    if (vectorised) {
      add_leaf_vectors(m.compact, leaves.data(), kKernelRows, kDigits, cells.data(), kDigits);
    } else {
      add_leaf_vectors_scalar(m.compact, leaves.data(), kKernelRows, kDigits, cells.data(),
                              kDigits);
    }
    benchmark::DoNotOptimize(cells.data());
  }
  report(state, kKernelRows, 1);
}

void BM_NanScan(benchmark::State& state, bool vectorised) {
  // The input without NaN makes the scan go through all n values before it can answer false, so
  // the time covers the full length and does not depend on where a NaN lies.
  const std::vector<float>& x = input<float>(false);
  const int64_t n = state.range(0);
  for (auto _ : state) {
    const bool found = vectorised ? contains_nan(x.data(), n) : contains_nan_scalar(x.data(), n);
    benchmark::DoNotOptimize(found);
  }
  // Turns the time into bytes per second. With the registered 12,800 floats, an iteration counts
  // 51,200 bytes.
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(float)));
}

// One row of a 1000-tree model after the pool has been idle for 2 ms: its workers have gone to
// sleep, as between the requests of a lightly loaded server, and must be woken.
void BM_OneRowAfterIdle(benchmark::State& state, bool tree_parallel) {
  const int n_trees = static_cast<int>(state.range(0));
  const TreeEnsembleModel<float>& m =
      model<float>(Shape::SINGLE_OUTPUT, n_trees, static_cast<int>(state.range(1)));
  const std::vector<float>& x = input<float>(false);
  const TreeStrategy strategy =
      tree_parallel ? TreeStrategy::TREE_PARALLEL_SUM : TreeStrategy::FOREST_ONE_ROW;
  float out = 0;
  int64_t row = 0;
  for (auto _ : state) {
    // The clock stops during the sleep, so only the prediction, with any waking of workers inside
    // it, is counted.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    // Each iteration takes the next row, so successive calls do not repeat the same path through
    // the trees. `row` is 64 bits wide, and so is the offset computed from it.
    predict_with_strategy(m, x.data() + (row++ % kMaxRows) * kFeatures, 1, &out, nullptr, kFeatures,
                          &pool(), strategy);
    benchmark::DoNotOptimize(out);
  }
  report(state, 1, n_trees);
}

// The yardstick ensemble through the public model API: 500 complete LESS_THAN trees of depth 8
// over the 50 features, one output summed onto a base score (what gradient boosting writes).
zyvo::ZYVOModel ensemble_message(int n_trees, int depth) {
  zyvo::ZYVOModel message;
  zyvo_bench::declare_io(message, kFeatures, {{"y", zyvo::FLOAT32}});
  zyvo::Node* node = message.add_nodes();
  node->set_name("forest");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  zyvo::TreeEnsemble* ensemble = node->mutable_tree_ensemble();
  zyvo_bench::set_values(ensemble->mutable_base_scores(), {1}, {0.5}, false);
  std::mt19937 rng(4321);
  for (int t = 0; t < n_trees; ++t) {
    const FlatTree<float> flat = complete_tree<float>(rng, depth);
    zyvo::Tree* tree = ensemble->add_trees();
    tree->set_num_nodes(flat.num_nodes);
    std::vector<double> thresholds, leaves;
    for (int i = 0; i < flat.num_nodes; ++i) {
      const bool leaf = flat.first_child[i] < 0;
      tree->add_node_kind(leaf ? zyvo::Tree::LEAF : zyvo::Tree::BRANCH);
      tree->add_split_feature(flat.split_feature[i]);
      tree->add_split_op(zyvo::Tree::LESS_THAN);
      // The offset is read before this node's children are appended, so it points at the first of
      // them; swapping the steps would shift it by two. For depth 2 the branches get 0, 2 and 4,
      // children_index becomes 1 to 6, and leaves get -1 with a count of 0.
      tree->add_children_offset(leaf ? -1 : tree->children_index_size());
      tree->add_children_count(leaf ? 0 : 2);
      if (!leaf) {
        tree->add_children_index(flat.first_child[i]);
        tree->add_children_index(flat.second_child[i]);
      }
      // Both lists get an entry for every node, whether branch or leaf, because they are written
      // below with the shape {num_nodes}. A leaf's threshold is 0.
      thresholds.push_back(flat.threshold[i]);
      leaves.push_back(flat.leaf_value[i]);
    }
    zyvo_bench::set_values(tree->mutable_split_threshold(), {flat.num_nodes}, thresholds, false);
    zyvo_bench::set_values(tree->mutable_leaf_value(), {flat.num_nodes}, leaves, false);
  }
  return message;
}

void BM_EnsembleModel(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static keeps the 500 trees from being generated and loaded again each time.
  static const auto loaded = zyvo_bench::load_model(ensemble_message(500, 8));
  zyvo_bench::run_batches(state, *loaded, kFeatures);
}
BENCHMARK(BM_EnsembleModel)
    ->Name("BM_EnsembleModel/500_trees_depth_8")
    ->Apply(zyvo_bench::batch_sizes);

// A row of the table in register_precision. A strategy that is to run on one row and on batches
// needs two entries, as general_loop has, because `one_row` admits only one side.
struct Variant {
  const char* name;
  Shape shape;
  TreeStrategy strategy;
  bool driver;
  bool with_nan;
  bool one_row;  // only for one row (else only for batches)
};

// Runs of up to ten million tree-rows are repeated three times, so that the report shows their
// spread (coefficient of variation); longer ones run once. Every run lasts at least 0.1 s.
benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* b, double tree_rows) {
  // Wall time is the measure because pool workers may do part of the work, which the calling
  // thread's CPU time would not show.
  b->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.1);
  // The bound is inclusive: 100 trees over 100,000 rows make exactly 1e7 and are repeated, while
  // 1000 trees over 100,000 rows make 1e8 and run once.
  if (tree_rows <= 1e7) b->Repetitions(3)->ReportAggregatesOnly(true);
  return b;
}

template <FloatOrDouble T>
void register_precision(const char* type) {
  const Variant variants[] = {
      {"general_loop", Shape::SINGLE_OUTPUT, TreeStrategy::GENERAL_LOOP, false, false, true},
      {"tree_parallel_sum", Shape::SINGLE_OUTPUT, TreeStrategy::TREE_PARALLEL_SUM, false, false,
       true},
      {"forest_one_row", Shape::SINGLE_OUTPUT, TreeStrategy::FOREST_ONE_ROW, false, false, true},
      {"one_row_loop", Shape::SINGLE_OUTPUT, TreeStrategy::ONE_ROW_LOOP, false, false, true},
      {"one_row_loop_nan", Shape::SINGLE_OUTPUT, TreeStrategy::ONE_ROW_LOOP, false, true, true},
      {"driver", Shape::SINGLE_OUTPUT, TreeStrategy::GENERAL_LOOP, true, false, true},
      {"general_loop", Shape::SINGLE_OUTPUT, TreeStrategy::GENERAL_LOOP, false, false, false},
      {"direct_per_tree", Shape::SINGLE_OUTPUT, TreeStrategy::DIRECT_PER_TREE, false, false, false},
      {"single_output_block", Shape::SINGLE_OUTPUT, TreeStrategy::SINGLE_OUTPUT_BLOCK, false, false,
       false},
      {"general_loop_nan", Shape::SINGLE_OUTPUT, TreeStrategy::GENERAL_LOOP, false, true, false},
      {"single_output_block_nan", Shape::SINGLE_OUTPUT, TreeStrategy::SINGLE_OUTPUT_BLOCK, false,
       true, false},
      {"grouped_general_loop", Shape::GROUPED, TreeStrategy::GENERAL_LOOP, false, false, false},
      {"grouped_block", Shape::GROUPED, TreeStrategy::GROUPED_BLOCK, false, false, false},
      {"grouped_block_nan", Shape::GROUPED, TreeStrategy::GROUPED_BLOCK, false, true, false},
  };
  for (const Variant& v : variants) {
    for (int trees : {100, 1000}) {
      for (int depth : {6, 10}) {
        for (int rows : {1, 16, 256, 10000, 100000}) {
          // Keeps one row for the one_row variants and the four larger sizes for the rest. With
          // two tree counts and two depths, a one_row variant gives 4 runs and a batch variant 16.
          if ((rows == 1) != v.one_row) continue;
          const std::string name = std::string("BM_Predict/") + type + "/" + v.name;
          auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Predict<T>, v.shape, v.strategy,
                                                 v.driver, v.with_nan);
          configure(b->ArgNames({"trees", "depth", "rows"})->Args({trees, depth, rows}),
                    static_cast<double>(trees) * rows);
        }
      }
    }
  }
  const std::string stumps = std::string("BM_Predict/") + type + "/weighted_stumps_general_loop";
  // Registered apart from the grid, whose depths are 6 and 10. 1000 stumps over 10,000 rows make
  // the 1e7 passed to configure, just within the bound for repetition.
  configure(benchmark::RegisterBenchmark(stumps.c_str(), BM_Predict<T>, Shape::WEIGHTED_STUMPS,
                                         TreeStrategy::GENERAL_LOOP, false, false)
                ->ArgNames({"trees", "depth", "rows"})
                ->Args({1000, 1, 10000}),
            1e7);
  // The order has to follow the values of `form` that BM_StumpKernel tests, since the loop index
  // serves as both name and form.
  const char* stump_forms[] = {"vector", "scalar", "level_synchronous"};
  for (int form = 0; form < 3; ++form) {
    const std::string name = std::string("BM_StumpKernel/") + type + "/" + stump_forms[form];
    configure(benchmark::RegisterBenchmark(name.c_str(), BM_StumpKernel<T>, form), kKernelRows);
  }
  const std::pair<PerfectForm, const char*> perfect_forms[] = {{PerfectForm::AVX512, "avx512"},
                                                               {PerfectForm::AVX2, "avx2"},
                                                               {PerfectForm::SCALAR, "scalar"}};
  for (const auto& [form, form_name] : perfect_forms) {
    if (form == PerfectForm::AVX512 && !cpu_has_avx512()) continue;
    const std::string name = std::string("BM_PerfectWalkKernel/") + type + "/" + form_name;
    configure(benchmark::RegisterBenchmark(name.c_str(), BM_PerfectWalkKernel<T>, form)
                  ->ArgNames({"depth"})
                  ->Arg(6)
                  ->Arg(8)
                  ->Arg(10),
              kKernelRows);
  }
}

template <FloatOrDouble T>
void register_forest(const char* type) {
  const std::pair<TreeStrategy, const char*> forms[] = {
      {TreeStrategy::GENERAL_LOOP, "general_loop"}, {TreeStrategy::GROUPED_BLOCK, "grouped_block"}};
  for (const auto& [strategy, name] : forms) {
    for (int rows : {1, 256, 10000, 100000}) {
      // The general loop takes half a minute a call at 100,000 rows.
      if (rows == (strategy == TreeStrategy::GROUPED_BLOCK ? 1 : 100000)) continue;
      const std::string bench = std::string("BM_Forest/") + type + "/" + name;
      configure(benchmark::RegisterBenchmark(bench.c_str(), BM_Forest<T>, strategy, false)
                    ->ArgNames({"trees", "rows"})
                    ->Args({100, rows}),
                100.0 * rows);
    }
  }
  // The driver takes all four sizes, including the two that only one of the forced strategies
  // covers.
  for (int rows : {1, 256, 10000, 100000}) {
    const std::string bench = std::string("BM_Forest/") + type + "/driver";
    configure(
        benchmark::RegisterBenchmark(bench.c_str(), BM_Forest<T>, TreeStrategy::GENERAL_LOOP, true)
            ->ArgNames({"trees", "rows"})
            ->Args({100, rows}),
        100.0 * rows);
  }
  for (const auto& [form, name] : {std::pair{CompactForm::LOCKSTEP, "lockstep"},
                                   std::pair{CompactForm::REFERENCE, "reference"}}) {
    const std::string bench = std::string("BM_CompactWalkKernel/") + type + "/" + name;
    configure(benchmark::RegisterBenchmark(bench.c_str(), BM_CompactWalkKernel<T>, form),
              kKernelRows);
  }
  for (bool vectorised : {true, false}) {
    const std::string bench =
        std::string("BM_LeafVectorAddKernel/") + type + (vectorised ? "/avx2" : "/scalar");
    configure(benchmark::RegisterBenchmark(bench.c_str(), BM_LeafVectorAddKernel<T>, vectorised),
              kKernelRows);
  }
}

// The initializer runs during static initialization, so the benchmarks are registered before main
// starts. Models, inputs and the pool are not built then; they wait for the first benchmark that
// needs them. The returned value only gives the constant something to hold.
const bool registered = [] {
  register_precision<float>("float");
  register_precision<double>("double");
  register_forest<float>("float");
  register_forest<double>("double");
  for (bool vectorised : {true, false}) {
    const std::string name = std::string("BM_EightLaneKernel/") + (vectorised ? "avx2" : "scalar");
    configure(benchmark::RegisterBenchmark(name.c_str(), BM_EightLaneKernel, vectorised)
                  ->ArgNames({"depth"})
                  ->Arg(6)
                  ->Arg(10),
              kKernelRows);
  }
  for (bool tree_parallel : {true, false}) {
    const std::string name = std::string("BM_OneRowAfterIdle/") +
                             (tree_parallel ? "tree_parallel_sum" : "forest_one_row");
    // Bypasses configure() and fixes 300 iterations, about 0.6 s of sleep. A minimum time would
    // count only the unpaused part: at 10 µs a call, 0.1 s would take 10,000 iterations and 20 s
    // of sleeping.
    benchmark::RegisterBenchmark(name.c_str(), BM_OneRowAfterIdle, tree_parallel)
        ->ArgNames({"trees", "depth"})
        ->Args({1000, 6})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(300);
  }
  // The 1 is not a real count of tree-rows; it only keeps the scan below the bound, so that it is
  // repeated three times.
  configure(benchmark::RegisterBenchmark("BM_NanScan/avx2", BM_NanScan, true)->Arg(kFeatures * 256),
            1);
  configure(
      benchmark::RegisterBenchmark("BM_NanScan/scalar", BM_NanScan, false)->Arg(kFeatures * 256),
      1);
  return true;
}();

}  // namespace
}  // namespace zyvo::rt::impl
