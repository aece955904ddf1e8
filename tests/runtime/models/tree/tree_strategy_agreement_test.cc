// Every prediction strategy against the general loop over many random ensembles, bit for bit (the
// sign of a zero included): every strategy adds each cell's contributions in tree order, the
// tree-parallel one-row sum on every pool included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph/thread_pool.h"
#include "runtime/models/tree/perfect_forest.h"
#include "runtime/models/tree/tree_block_walk.h"
#include "runtime/models/tree/tree_builders.h"
#include "runtime/models/tree/tree_predict.h"

namespace zyvo::rt::impl {
namespace tree_strategy_agreement_test {
namespace {

using testing::make_model;
using testing::ModelOptions;
using testing::prepared;
using testing::RandomTreeOptions;

template <typename T>
class TreeStrategyAgreementTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeStrategyAgreementTest, Precisions);

const char* strategy_name(TreeStrategy s) {
  switch (s) {
    case TreeStrategy::GENERAL_LOOP:
      return "general loop";
    case TreeStrategy::TREE_PARALLEL_SUM:
      return "tree-parallel sum";
    case TreeStrategy::FOREST_ONE_ROW:
      return "forest one row";
    case TreeStrategy::ONE_ROW_LOOP:
      return "one-row loop";
    case TreeStrategy::DIRECT_PER_TREE:
      return "direct per tree";
    case TreeStrategy::SINGLE_OUTPUT_BLOCK:
      return "single-output block";
    case TreeStrategy::GROUPED_BLOCK:
      return "grouped block";
  }
  return "?";
}

// The conditions of each strategy, written from the model's fields, independently of the
// driver's own choice.
template <typename T>
struct ModelTraits {
  bool plain_sum = false;
  bool plain_average = false;
  bool single_output = false;
  bool blockable = false;  // every tree one comparison throughout, no complex predicate

  explicit ModelTraits(const TreeEnsembleModel<T>& m) {
    plain_sum = m.aggregation == AggregationKind::SUM && m.tree_weights.empty();
    plain_average = m.aggregation == AggregationKind::AVERAGE && m.tree_weights.empty();
    single_output = m.n_outputs <= 1 && m.tree_group.empty();
    blockable = true;
    for (const FlatTree<T>& tree : m.trees) {
      blockable = blockable && !tree.has_complex && (tree.lt_only || tree.le_only);
    }
  }
};

// The same value and, for zeros, the same sign; any NaN equals any NaN.
template <typename T>
bool same_bits(T a, T b) {
  return (a == b && std::signbit(a) == std::signbit(b)) || (a != a && b != b);
}

bool any_nan_in(const auto& X, int rows, int stride) {
  for (int64_t i = 0; i < static_cast<int64_t>(rows) * stride; ++i) {
    if (X[i] != X[i]) return true;
  }
  return false;
}

template <typename T>
std::vector<T> run(const TreeEnsembleModel<T>& model, const std::vector<T>& X, int rows, int stride,
                   const ValueStore* store, ThreadPool* pool, const TreeStrategy* forced) {
  std::vector<T> out(static_cast<size_t>(rows) * model.n_outputs + 1, T(-4321));
  if (forced != nullptr) {
    predict_with_strategy(model, X.data(), rows, out.data(), store, stride, pool, *forced);
  } else {
    predict_impl(model, X.data(), rows, out.data(), store, stride, pool);
  }
  // The cell past the block must never be written.
  EXPECT_EQ(out.back(), T(-4321));
  out.pop_back();
  return out;
}

// The pools the one-row checks run over: none, one worker (below the tree-parallel threshold),
// two and four workers.
struct Pools {
  ThreadPool one{1};
  ThreadPool two{2};
  ThreadPool four{4};
  std::vector<ThreadPool*> all() { return {nullptr, &one, &two, &four}; }
};

// Checks every strategy whose conditions hold, and the driver's own choice, against the general
// loop; the general loop itself against the row-by-row reference of the unprepared model.
template <typename T>
void check_call(const TreeEnsembleModel<T>& raw, const TreeEnsembleModel<T>& model,
                const std::vector<T>& X, int rows, int stride, const ValueStore* store,
                Pools& pools, const std::string& what) {
  const ModelTraits<T> traits(model);
  const bool has_nan = any_nan_in(X, rows, stride);
  const TreeStrategy general_loop = TreeStrategy::GENERAL_LOOP;
  const std::vector<T> general = run(model, X, rows, stride, store, nullptr, &general_loop);
  const std::vector<T> reference = testing::reference_predict(raw, X, rows, stride, store);
  auto expect_same = [&](const std::vector<T>& got, const std::vector<T>& want,
                         const std::string& how) {
    ASSERT_EQ(got.size(), want.size()) << what << " " << how;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(same_bits(got[i], want[i]))
          << what << " " << how << ", cell " << i << ": " << got[i] << " vs " << want[i];
    }
  };
  expect_same(general, reference, "general loop vs reference");

  std::vector<TreeStrategy> exact;
  const bool adds = traits.plain_sum || traits.plain_average;
  if (adds && rows == 1) {
    exact.push_back(TreeStrategy::ONE_ROW_LOOP);
    if (model.forest.built && !has_nan) exact.push_back(TreeStrategy::FOREST_ONE_ROW);
  }
  if (traits.plain_sum && traits.single_output) exact.push_back(TreeStrategy::DIRECT_PER_TREE);
  if (adds && traits.blockable) {
    if (traits.single_output) exact.push_back(TreeStrategy::SINGLE_OUTPUT_BLOCK);
    exact.push_back(TreeStrategy::GROUPED_BLOCK);
  }
  for (TreeStrategy s : exact) {
    expect_same(run(model, X, rows, stride, store, nullptr, &s), general, strategy_name(s));
  }
  // The walks of models without a perfect forest (the compact records), and without compact
  // records either (the flattened forest and the trees' own arrays).
  const TreeEnsembleModel<T> unpadded = testing::without_perfect_forest(model);
  const TreeEnsembleModel<T> unlaid = testing::without_compact_records(model);
  for (TreeStrategy s : exact) {
    if (s == TreeStrategy::DIRECT_PER_TREE || s == TreeStrategy::FOREST_ONE_ROW) continue;
    expect_same(run(unpadded, X, rows, stride, store, nullptr, &s), general,
                std::string(strategy_name(s)) + " without the perfect forest");
    expect_same(run(unlaid, X, rows, stride, store, nullptr, &s), general,
                std::string(strategy_name(s)) + " without compact records");
  }

  // The tree-parallel sum, whatever the pool, and the driver's own choice on each pool.
  const bool parallel_applies = traits.plain_sum && traits.single_output && rows == 1;
  for (ThreadPool* pool : pools.all()) {
    const std::string on = pool == nullptr
                               ? " without a pool"
                               : " over " + std::to_string(pool->num_workers()) + " workers";
    const TreeStrategy chosen = choose_tree_strategy(model, rows, has_nan, pool);
    expect_same(run(model, X, rows, stride, store, pool, nullptr), general,
                std::string("driver's ") + strategy_name(chosen) + on);
    if (parallel_applies) {
      const TreeStrategy s = TreeStrategy::TREE_PARALLEL_SUM;
      expect_same(run(model, X, 1, stride, store, pool, &s), general, "tree-parallel sum" + on);
    }
    if (rows != 1) break;  // the pool matters only for one row
  }
}

template <typename T>
std::vector<FlatTree<T>> random_trees(std::mt19937& rng, int n, const RandomTreeOptions& options) {
  std::vector<FlatTree<T>> trees;
  for (int t = 0; t < n; ++t) trees.push_back(testing::random_tree<T>(rng, options));
  return trees;
}

// Row counts around the strategy table's one-row line, the eight and four lanes of the walks,
// and the block size of the stride.
template <typename T>
std::vector<int> row_counts(int stride) {
  const int b = block_rows<T>(stride);
  return {0, 1, 2, 3, 4, 5, 7, 8, 9, 17, b - 1, b, b + 1, 2 * b + 11};
}

TYPED_TEST(TreeStrategyAgreementTest, SimpleEnsemblesOfEveryDepth) {
  using T = TypeParam;
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  Pools pools;
  std::uniform_int_distribution<int> tree_count(1, 24);
  // Strides with blocks of 128, 120 / 60, 56 / 28 and 8 / 4 rows (float / double).
  const int strides[] = {6, 50, 100, 500};
  for (int depth = 1; depth <= 12; ++depth) {
    for (int variant = 0; variant < 4; ++variant) {
      RandomTreeOptions options;
      options.max_depth = depth;
      options.ops = {variant % 2 == 0 ? SplitOp::LESS_THAN : SplitOp::LESS_OR_EQUAL};
      options.default_first = 0.4;
      options.uniform = depth <= 8 && variant == 3;
      const int stride = strides[(depth + variant) % 4];
      options.n_features = std::min(stride, 12);
      ModelOptions model_options;
      if (variant >= 2) {
        model_options.n_outputs = 3;
        model_options.tree_group = {2, 0, 1, 1, 0};  // shorter than the tree list: the rest go to 0
        model_options.base_scores = {0.5, -1, 2};
      } else if (variant == 1) {
        model_options.base_scores = {0.25};
      }
      const auto raw = make_model<T>(random_trees<T>(rng, tree_count(rng), options), model_options);
      const auto model = prepared(raw);
      for (int rows : row_counts<T>(stride)) {
        for (double nan_rate : {0.0, 0.002, 0.2}) {
          const std::vector<T> X = testing::random_rows<T>(rng, rows, stride, nan_rate);
          const std::string what = "depth " + std::to_string(depth) + " variant " +
                                   std::to_string(variant) + " stride " + std::to_string(stride) +
                                   " rows " + std::to_string(rows) + " nan " +
                                   std::to_string(nan_rate) + " seed " + std::to_string(seed);
          check_call(raw, model, X, rows, stride, nullptr, pools, what);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TYPED_TEST(TreeStrategyAgreementTest, GeneralFeatures) {
  using T = TypeParam;
  const unsigned seed = 777;
  std::mt19937 rng(seed);
  Pools pools;
  const std::vector<SplitOp> all_ops = {
      SplitOp::LESS_THAN,        SplitOp::LESS_OR_EQUAL, SplitOp::GREATER_THAN,
      SplitOp::GREATER_OR_EQUAL, SplitOp::EQUAL,         SplitOp::NOT_EQUAL,
      SplitOp::IN_SET,           SplitOp::NOT_IN_SET,    SplitOp::IS_MISSING};
  auto options = [](std::vector<SplitOp> ops, int depth, int leaf_width = 1, double complex = 0.0) {
    RandomTreeOptions o;
    o.ops = std::move(ops);
    o.max_depth = depth;
    o.leaf_width = leaf_width;
    o.complex_probability = complex;
    o.default_first = 0.3;
    return o;
  };
  struct Config {
    const char* name;
    int n_trees;
    RandomTreeOptions tree;
    ModelOptions model;
    int stride;
  };
  const std::vector<Config> configs = {
      {"lt stumps", 30, options({SplitOp::LESS_THAN}, 1), {}, 6},
      {"lt stumps, stride 1", 9, options({SplitOp::LESS_THAN}, 1), {.base_scores = {1}}, 1},
      {"weighted lt stumps",
       25,
       options({SplitOp::LESS_THAN}, 1),
       {.aggregation = AggregationKind::WEIGHTED_SUM,
        .tree_weights = std::vector<double>(25, 0.75)},
       6},
      {"le stumps (not the stump walk)", 20, options({SplitOp::LESS_OR_EQUAL}, 1), {}, 6},
      {"mixed operators", 20, options(all_ops, 7), {.post_transform = PostTransform::SIGMOID}, 6},
      {"complex predicates", 8, options({SplitOp::LESS_THAN}, 5, 1, 0.3), {}, 6},
      {"grouped complex",
       8,
       options({SplitOp::LESS_OR_EQUAL}, 4, 1, 0.3),
       {.tree_group = {0, 1, 2, 3}, .n_outputs = 4},
       6},
      {"wide leaves",
       10,
       options({SplitOp::LESS_THAN}, 6, 3),
       {.base_scores = {0.5}, .n_outputs = 3},
       8},
      {"weighted",
       12,
       options({SplitOp::LESS_OR_EQUAL}, 9),
       {.tree_weights = {0.5, 1, 2, 0.25, 3, 1, 1, 0.125, 2, 4, 1, 1}},
       50},
      {"min weighted",
       10,
       options(all_ops, 6),
       {.aggregation = AggregationKind::MIN, .tree_weights = {2, 0.5, 1, 1, 3, 1, 1, 1, 1, 1}},
       6},
      {"max grouped",
       10,
       options({SplitOp::LESS_THAN}, 8),
       {.aggregation = AggregationKind::MAX,
        .tree_group = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
        .n_outputs = 2},
       100},
      {"average",
       16,
       options({SplitOp::LESS_OR_EQUAL}, 10),
       {.aggregation = AggregationKind::AVERAGE},
       6},
      {"grouped softmax",
       15,
       options({SplitOp::LESS_THAN}, 12),
       {.post_transform = PostTransform::SOFTMAX, .tree_group = {0, 1, 2}, .n_outputs = 3},
       50},
      {"single leaves only", 5, options({SplitOp::LESS_THAN}, 0), {.base_scores = {3}}, 4},
  };
  for (const Config& config : configs) {
    RandomTreeOptions tree_options = config.tree;
    tree_options.n_features = std::min(tree_options.n_features, config.stride);
    const auto raw =
        make_model<T>(random_trees<T>(rng, config.n_trees, tree_options), config.model);
    const auto model = prepared(raw);
    for (int rows : {0, 1, 2, 4, 5, 8, 9, 13, 40}) {
      for (double nan_rate : {0.0, 0.1}) {
        const std::vector<T> X = testing::random_rows<T>(rng, rows, config.stride, nan_rate);
        ValueStore store;
        testing::put_columns(store, X, rows, config.stride);
        const std::string what = std::string(config.name) + " rows " + std::to_string(rows) +
                                 " nan " + std::to_string(nan_rate) + " seed " +
                                 std::to_string(seed);
        check_call(raw, model, X, rows, config.stride, &store, pools, what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Trees deeper than the eight-lane walk's step cap: each row must add its own leaf's value, in
// the forest walks, the eight-lane walk and the row walks alike.
TYPED_TEST(TreeStrategyAgreementTest, TreesDeeperThanSixtyFourLevels) {
  using T = TypeParam;
  const unsigned seed = 64;
  std::mt19937 rng(seed);
  Pools pools;
  const int features = 5;
  for (SplitOp op : {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL}) {
    RandomTreeOptions shallow;
    shallow.ops = {op};
    shallow.n_features = features;
    std::vector<FlatTree<T>> trees = random_trees<T>(rng, 3, shallow);
    trees.insert(trees.begin() + 1, testing::chain_tree(70, features, op).template build<T>());
    trees.push_back(testing::chain_tree(66, features, op).template build<T>());
    for (const ModelOptions& model_options :
         {ModelOptions{}, ModelOptions{.tree_group = {1, 0, 1, 0, 1}, .n_outputs = 2}}) {
      const auto raw = make_model<T>(trees, model_options);
      const auto model = prepared(raw);
      ASSERT_TRUE(model.forest.built);
      ASSERT_EQ(model.forest.max_depth, 70);
      for (int rows : {1, 8, 9, 17, 130}) {
        for (double nan_rate : {0.0, 0.05}) {
          const std::vector<T> X = testing::random_rows<T>(rng, rows, features, nan_rate);
          const std::string what = std::string(op == SplitOp::LESS_THAN ? "lt" : "le") +
                                   " groups " + std::to_string(model.n_outputs) + " rows " +
                                   std::to_string(rows) + " nan " + std::to_string(nan_rate) +
                                   " seed " + std::to_string(seed);
          check_call(raw, model, X, rows, features, nullptr, pools, what);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// NaN, infinities, both zeros and the extreme finite values among the rows and the thresholds of
// simple ensembles (the gradient-boosting shape: each branch sends NaN to either child), single
// and grouped, in both comparison modes.
TYPED_TEST(TreeStrategyAgreementTest, EdgeValuesInRowsAndThresholds) {
  using T = TypeParam;
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  Pools pools;
  const int stride = 9;
  for (SplitOp op : {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL}) {
    for (const ModelOptions& model_options :
         {ModelOptions{.base_scores = {0.5}},
          ModelOptions{.tree_group = {0, 1, 2}, .n_outputs = 3}}) {
      RandomTreeOptions options;
      options.ops = {op};
      options.max_depth = 7;
      options.default_first = 0.4;
      options.n_features = stride;
      options.uniform = true;
      std::vector<FlatTree<T>> trees;
      for (int t = 0; t < 12; ++t) {
        options.uniform = t % 3 != 2;
        trees.push_back(
            testing::with_edge_thresholds(testing::random_tree<T>(rng, options), rng, 0.3));
      }
      const auto raw = make_model<T>(trees, model_options);
      const auto model = prepared(raw);
      ASSERT_TRUE(model.perfect.built);
      for (int rows : {1, 7, 64, 121, 250}) {
        const std::vector<T> X = testing::edge_rows<T>(rng, rows, stride, 0.25);
        const std::string what = std::string(op == SplitOp::LESS_THAN ? "lt" : "le") + " outputs " +
                                 std::to_string(model.n_outputs) + " rows " + std::to_string(rows) +
                                 " seed " + std::to_string(seed);
        check_call(raw, model, X, rows, stride, nullptr, pools, what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Uneven ensembles (the shape boosting with a depth limit and random forests give): trees of very
// different sizes beside single leaves, a chain too long for the padding budget and one deeper
// than any padded tree, so that padded and unpadded trees take turns within each block, with and
// without NaN, summed, averaged and grouped, in both comparison modes.
TYPED_TEST(TreeStrategyAgreementTest, UnevenEnsemblesMixPaddedAndUnpaddedTrees) {
  using T = TypeParam;
  const unsigned seed = 3838;
  std::mt19937 rng(seed);
  Pools pools;
  const int stride = 7;
  for (SplitOp op : {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL}) {
    for (const ModelOptions& model_options :
         {ModelOptions{.base_scores = {0.25}},
          ModelOptions{.aggregation = AggregationKind::AVERAGE, .base_scores = {0.25}},
          ModelOptions{.tree_group = {0, 1, 2, 0, 1, 2, 0, 1}, .n_outputs = 3}}) {
      RandomTreeOptions options;
      options.ops = {op};
      options.default_first = 0.4;
      options.n_features = stride;
      options.leaf_probability = 0.35;
      std::vector<FlatTree<T>> trees;
      for (int t = 0; t < 8; ++t) {
        options.max_depth = 2 + t;
        trees.push_back(
            testing::with_edge_thresholds(testing::random_tree<T>(rng, options), rng, 0.2));
      }
      trees.insert(trees.begin() + 2, testing::TreeBuilder().leaf(0.75).template build<T>());
      trees.insert(trees.begin() + 5, testing::chain_tree(20, stride, op).template build<T>());
      trees.push_back(testing::chain_tree(kMaxPerfectDepth + 2, stride, op).template build<T>());
      const auto raw = make_model<T>(trees, model_options);
      const auto model = prepared(raw);
      ASSERT_TRUE(model.perfect.built);
      ASSERT_FALSE(model.perfect.trees[5].padded);
      ASSERT_FALSE(model.perfect.trees.back().padded);
      ASSERT_TRUE(model.perfect.trees[2].padded);
      for (double missing : {0.0, 0.2}) {
        for (int rows : {2, 9, 16, 17, 64, 121, 250}) {
          const std::vector<T> X = testing::edge_rows<T>(rng, rows, stride, missing);
          const std::string what = std::string(op == SplitOp::LESS_THAN ? "lt" : "le") +
                                   " outputs " + std::to_string(model.n_outputs) + " missing " +
                                   std::to_string(missing) + " rows " + std::to_string(rows) +
                                   " seed " + std::to_string(seed);
          check_call(raw, model, X, rows, stride, nullptr, pools, what);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// Every leaf a zero: a sum of zeros is -0 only when every term is -0 (base score included), so
// each walk must add exactly the general loop's terms. For every aggregation, on one row and on
// batches, with and without missing values, through the blocked walks (perfect forest, flattened
// forest, the trees' own arrays, eight lanes), the stump walk and the tree-parallel sum.
TYPED_TEST(TreeStrategyAgreementTest, SignedZerosComeOutAsTheGeneralLoopAddsThem) {
  using T = TypeParam;
  const unsigned seed = 2718;
  std::mt19937 rng(seed);
  Pools pools;
  const int stride = 6;
  constexpr double kNeg = -0.0;
  enum class Shape { kRandom, kStumps, kWideLeaves };
  struct Case {
    const char* name;
    ModelOptions model;
    std::vector<double> leaves;  // tree t's leaves all hold leaves[t % size]
    int n_trees;
    Shape shape;
    std::vector<double> want;  // every row's outputs
  };
  // n leaves: all `most` but the last, which is `last`.
  auto last_differs = [](int n, double most, double last) {
    std::vector<double> leaves(static_cast<size_t>(n), most);
    leaves.back() = last;
    return leaves;
  };
  const auto sum = AggregationKind::SUM;
  const auto average = AggregationKind::AVERAGE;
  const std::vector<Case> cases = {
      {"sum, base -0, leaves -0", {.base_scores = {kNeg}}, {kNeg}, 12, Shape::kRandom, {kNeg}},
      {"sum, no base, leaves -0", {}, {kNeg}, 12, Shape::kRandom, {0.0}},
      {"sum, base -0, a +0 leaf", {.base_scores = {kNeg}}, {kNeg, 0.0}, 12, Shape::kRandom, {0.0}},
      {"average, base -0, leaves -0",
       {.aggregation = average, .base_scores = {kNeg}},
       {kNeg},
       12,
       Shape::kRandom,
       {kNeg}},
      {"average, base -0, a +0 leaf",
       {.aggregation = average, .base_scores = {kNeg}},
       {kNeg, kNeg, 0.0},
       12,
       Shape::kRandom,
       {0.0}},
      {"average without trees, base -0",
       {.aggregation = average, .base_scores = {kNeg}},
       {kNeg},
       0,
       Shape::kRandom,
       {kNeg}},
      {"grouped sum, bases -0 +0 -0",
       {.aggregation = sum,
        .base_scores = {kNeg, 0.0, kNeg},
        .tree_group = {0, 1, 2},
        .n_outputs = 3},
       {kNeg},
       9,
       Shape::kRandom,
       {kNeg, 0.0, kNeg}},
      {"grouped average, bases -0 +0 -0",
       {.aggregation = average,
        .base_scores = {kNeg, 0.0, kNeg},
        .tree_group = {0, 1, 2},
        .n_outputs = 3},
       {kNeg},
       9,
       Shape::kRandom,
       {kNeg, 0.0, kNeg}},
      {"min, leaves -0", {.aggregation = AggregationKind::MIN}, {kNeg}, 8, Shape::kRandom, {kNeg}},
      {"min, +0 first",
       {.aggregation = AggregationKind::MIN},
       {0.0, kNeg},
       8,
       Shape::kRandom,
       {0.0}},
      {"max, leaves -0", {.aggregation = AggregationKind::MAX}, {kNeg}, 8, Shape::kRandom, {kNeg}},
      {"max, -0 first",
       {.aggregation = AggregationKind::MAX},
       {kNeg, 0.0},
       8,
       Shape::kRandom,
       {kNeg}},
      {"weighted sum, base -0",
       {.aggregation = AggregationKind::WEIGHTED_SUM,
        .tree_weights = std::vector<double>(8, 2.0),
        .base_scores = {kNeg}},
       {kNeg},
       8,
       Shape::kRandom,
       {kNeg}},
      {"weighted average, base -0",
       {.aggregation = AggregationKind::WEIGHTED_AVERAGE,
        .tree_weights = std::vector<double>(8, 0.5),
        .base_scores = {kNeg}},
       {kNeg},
       8,
       Shape::kRandom,
       {kNeg}},
      {"soft vote, base -0",
       {.aggregation = AggregationKind::SOFT_VOTE, .base_scores = {kNeg}},
       {kNeg},
       8,
       Shape::kRandom,
       {kNeg}},
      {"wide leaves, base -0",
       {.base_scores = {kNeg}, .n_outputs = 3},
       {kNeg},
       6,
       Shape::kWideLeaves,
       {kNeg, kNeg, kNeg}},
      {"stumps, base -0", {.base_scores = {kNeg}}, {kNeg}, 10, Shape::kStumps, {kNeg}},
      {"tree-parallel stumps, base -0",
       {.base_scores = {kNeg}},
       {kNeg},
       kTreeParallelMinTrees + 3,
       Shape::kStumps,
       {kNeg}},
      {"tree-parallel stumps, base -0, a +0 leaf",
       {.base_scores = {kNeg}},
       last_differs(kTreeParallelMinTrees + 1, kNeg, 0.0),
       kTreeParallelMinTrees + 1,
       Shape::kStumps,
       {0.0}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    std::vector<FlatTree<T>> trees;
    for (int t = 0; t < c.n_trees; ++t) {
      const T zero = static_cast<T>(c.leaves[static_cast<size_t>(t) % c.leaves.size()]);
      FlatTree<T> tree;
      if (c.shape == Shape::kStumps) {
        tree = testing::stump<T>(t % stride, 0.25 * (t % 5), zero, zero);
      } else {
        RandomTreeOptions options;
        options.max_depth = 2 + t % 4;
        options.n_features = stride;
        options.default_first = 0.4;
        options.ops = {k % 2 == 0 ? SplitOp::LESS_THAN : SplitOp::LESS_OR_EQUAL};
        options.leaf_width = c.shape == Shape::kWideLeaves ? 3 : 1;
        tree = testing::random_tree<T>(rng, options);
      }
      for (T& v : tree.leaf_value) v = zero;
      for (T& v : tree.leaf_vector) v = zero;
      trees.push_back(std::move(tree));
    }
    const auto raw = make_model<T>(trees, c.model);
    const auto model = prepared(raw);
    for (int rows : row_counts<T>(stride)) {
      for (double nan_rate : {0.0, 0.2}) {
        const std::vector<T> X = testing::random_rows<T>(rng, rows, stride, nan_rate);
        const std::string what = std::string(c.name) + " rows " + std::to_string(rows) + " nan " +
                                 std::to_string(nan_rate) + " seed " + std::to_string(seed);
        const std::vector<T> got = run(model, X, rows, stride, nullptr, nullptr, nullptr);
        for (size_t i = 0; i < got.size(); ++i) {
          const T want = static_cast<T>(c.want[i % c.want.size()]);
          ASSERT_TRUE(same_bits(got[i], want)) << what << ", cell " << i << ": " << got[i];
        }
        check_call(raw, model, X, rows, stride, nullptr, pools, what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Random forests as the guide writes them and their mixes: trees of one value per leaf beside
// trees of leaf vectors (class shares), summed and averaged, shallow ones the perfect forest pads
// beside deep, sparse ones that take the compact records and the large blocks, both comparisons,
// NaN sent to either child, trees the records cannot lay out (a child reached twice, two
// comparisons in one tree), and rows around the blocks' sizes.
TYPED_TEST(TreeStrategyAgreementTest, LeafVectorsAndDeepForests) {
  using T = TypeParam;
  const unsigned seed = 5151;
  std::mt19937 rng(seed);
  Pools pools;
  const int stride = 9;
  struct Config {
    const char* name;
    int n_trees;
    int leaf_width;        // of the trees of leaf vectors (every other tree)
    int deep_every;        // every deep_every-th tree is deep and sparse (0: none)
    bool mixed_operators;  // one tree compares with both operators
    bool shared_child;     // one tree reaches a node twice
    ModelOptions model;
  };
  const auto average = AggregationKind::AVERAGE;
  const std::vector<Config> configs = {
      {"class shares, averaged", 12, 4, 0, false, false, {.aggregation = average, .n_outputs = 4}},
      {"class shares, summed, with a base",
       9,
       3,
       0,
       false,
       false,
       {.base_scores = {0.5, -1, 2}, .n_outputs = 3}},
      {"deep forest of class shares",
       5,
       3,
       1,
       false,
       false,
       {.aggregation = average, .n_outputs = 3}},
      {"deep and shallow, grouped and wide",
       8,
       3,
       3,
       false,
       false,
       {.aggregation = average, .tree_group = {2, 0, 1, 1, 0, 2, 0, 1}, .n_outputs = 3}},
      {"deep regressor", 4, 1, 1, false, false, {.aggregation = average}},
      {"deep regressor, summed", 5, 1, 2, false, false, {.base_scores = {1.5}}},
      {"two comparisons in one tree",
       6,
       2,
       0,
       true,
       false,
       {.aggregation = average, .n_outputs = 2}},
      {"a child reached twice", 6, 2, 2, false, true, {.aggregation = average, .n_outputs = 2}},
  };
  for (const Config& config : configs) {
    std::vector<FlatTree<T>> trees;
    for (int t = 0; t < config.n_trees; ++t) {
      RandomTreeOptions options;
      options.n_features = stride;
      options.default_first = 0.4;
      options.ops = {t % 3 == 1 ? SplitOp::LESS_THAN : SplitOp::LESS_OR_EQUAL};
      options.leaf_width = t % 2 == 0 ? config.leaf_width : 1;
      const bool deep = config.deep_every > 0 && t % config.deep_every == 0;
      options.max_depth = deep ? 16 + 3 * t : 2 + t % 5;
      options.leaf_probability = deep ? 0.3 : 0.2;
      if (config.mixed_operators && t == 1) {
        options.ops = {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL};
      }
      trees.push_back(testing::random_tree<T>(rng, options));
    }
    if (config.shared_child) {
      // Tree 1's root sends both outcomes to node 1.
      trees[1].second_child[0] = trees[1].first_child[0];
      trees[1].default_child[0] = trees[1].first_child[0];
    }
    const auto raw = make_model<T>(trees, config.model);
    const auto model = prepared(raw);
    const int b = ensemble_block_rows(model, stride);
    if (config.deep_every > 0) {
      // Forests beyond the caches walk large blocks.
      ASSERT_TRUE(model.compact.built) << config.name;
      ASSERT_GT(b, block_rows<T>(stride)) << config.name;
    }
    if (config.shared_child) {
      ASSERT_FALSE(model.compact.trees[1].laid_out) << config.name;
    }
    for (int rows : {1, 2, 16, 17, b - 1, b + 1, 2 * b + 21}) {
      for (double nan_rate : {0.0, 0.1}) {
        const std::vector<T> X = testing::random_rows<T>(rng, rows, stride, nan_rate);
        const std::string what = std::string(config.name) + " rows " + std::to_string(rows) +
                                 " nan " + std::to_string(nan_rate) + " seed " +
                                 std::to_string(seed);
        check_call(raw, model, X, rows, stride, nullptr, pools, what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Models whose trees are all single leaves read no column: rows of no columns, one or many, get
// the leaves' sums from every walk.
TYPED_TEST(TreeStrategyAgreementTest, LeafOnlyModelsTakeRowsOfNoColumns) {
  using T = TypeParam;
  Pools pools;
  const auto leaf = [](double v) { return testing::TreeBuilder().leaf(v).template build<T>(); };
  const auto vector = [](std::vector<double> v) {
    return testing::TreeBuilder(static_cast<int>(v.size())).vector_leaf(v).template build<T>();
  };
  struct Case {
    const char* name;
    std::vector<FlatTree<T>> trees;
    ModelOptions model;
  };
  const std::vector<Case> cases = {
      {"summed leaves", {leaf(1.5), leaf(-0.25), leaf(3)}, {.base_scores = {0.5}}},
      {"averaged leaves",
       {leaf(1.5), leaf(-0.25), leaf(3)},
       {.aggregation = AggregationKind::AVERAGE}},
      {"averaged class shares",
       {vector({0.25, 0.75}), vector({1, 0}), leaf(0.5)},
       {.aggregation = AggregationKind::AVERAGE, .tree_group = {0, 0, 1}, .n_outputs = 2}},
      {"grouped sums", {leaf(1), leaf(2), leaf(4)}, {.tree_group = {1, 0, 1}, .n_outputs = 2}},
  };
  for (const Case& c : cases) {
    const auto raw = make_model<T>(c.trees, c.model);
    const auto model = prepared(raw);
    ASSERT_TRUE(model.reads_no_value) << c.name;
    for (int rows : {1, 2, 9, 130, 300}) {
      const std::vector<T> X;  // no values at all
      check_call(raw, model, X, rows, 0, nullptr, pools,
                 std::string(c.name) + " rows " + std::to_string(rows));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Around the tree-parallel sum's threshold of 200 trees and 2 workers.
TYPED_TEST(TreeStrategyAgreementTest, OneRowSumsAroundTheTreeParallelThreshold) {
  using T = TypeParam;
  const unsigned seed = 200;
  std::mt19937 rng(seed);
  Pools pools;
  RandomTreeOptions options;
  options.max_depth = 6;
  options.default_first = 0.5;
  for (int n_trees : {199, 200, 201, 333}) {
    options.ops = {n_trees % 2 == 0 ? SplitOp::LESS_OR_EQUAL : SplitOp::LESS_THAN};
    if (n_trees == 333) options.ops = {SplitOp::LESS_THAN, SplitOp::NOT_EQUAL, SplitOp::IN_SET};
    const auto raw = make_model<T>(random_trees<T>(rng, n_trees, options), {.base_scores = {-3.5}});
    const auto model = prepared(raw);
    for (int trial = 0; trial < 6; ++trial) {
      const std::vector<T> X =
          testing::random_rows<T>(rng, 1, options.n_features, trial % 2 ? 0.3 : 0.0);
      const std::string what = std::to_string(n_trees) + " trees, trial " + std::to_string(trial) +
                               " seed " + std::to_string(seed);
      check_call(raw, model, X, 1, options.n_features, nullptr, pools, what);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tree_strategy_agreement_test
}  // namespace zyvo::rt::impl
