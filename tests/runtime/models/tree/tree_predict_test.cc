/*
 * Checks the tree-ensemble predictor in float and double against a row-by-row reference,
 * hand-worked outputs and a table of expected strategies. Trees, random or hand-built, are turned
 * into a model by make_model and then prepared; predict lets the driver pick the strategy while
 * predict_forced names one, and expect_same compares the result cell by cell. A strategy is forced
 * only on models and rows that meet its conditions, so the guards around those calls matter. Each
 * randomised test draws its trees and rows from one fixed-seed generator, so adding or moving a
 * draw changes the data of everything after it.
 */
#include "runtime/models/tree/tree_predict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph/thread_pool.h"
#include "runtime/models/tree/tree_builders.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {
namespace tree_predict_test {
namespace {

using testing::make_model;
using testing::ModelOptions;
using testing::prepared;
using testing::TreeBuilder;

// Holds no state: it exists so that each test body is instantiated once per entry of Precisions,
// with the element type available as TypeParam.
template <typename T>
class TreePredictTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreePredictTest, Precisions);

// Takes the generator by reference and advances it, so two calls with equal options give different
// trees, and the order of calls decides which model gets which trees.
template <typename T>
std::vector<FlatTree<T>> random_trees(std::mt19937& rng, int n,
                                      const testing::RandomTreeOptions& options) {
  std::vector<FlatTree<T>> trees;
  for (int t = 0; t < n; ++t) trees.push_back(testing::random_tree<T>(rng, options));
  return trees;
}

// Goes through predict_impl, so the strategy follows from the model, the rows and the pool.
// Without a pool argument the tree-parallel sum is out of reach.
template <typename T>
std::vector<T> predict(const TreeEnsembleModel<T>& model, const std::vector<T>& X, int rows,
                       int stride, const ValueStore* store, ThreadPool* pool = nullptr) {
  // Every cell starts at -12345, so a cell the predictor forgets to write shows up as a mismatch
  // instead of passing as a plausible zero. The cast comes before the product so that it is
  // computed in size_t rather than int.
  std::vector<T> out(static_cast<size_t>(rows) * model.n_outputs, T(-12345));
  predict_impl(model, X.data(), rows, out.data(), store, stride, pool);
  return out;
}

// Skips the driver's choice and passes no pool. The caller must have checked that the model and
// the rows fit the strategy; nothing here checks it again.
template <typename T>
std::vector<T> predict_forced(const TreeEnsembleModel<T>& model, const std::vector<T>& X, int rows,
                              int stride, const ValueStore* store, TreeStrategy strategy) {
  std::vector<T> out(static_cast<size_t>(rows) * model.n_outputs, T(-12345));
  predict_with_strategy(model, X.data(), rows, out.data(), store, stride, nullptr, strategy);
  return out;
}

template <typename T>
void expect_same(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
  // A fatal assertion leaves only this helper, not the calling test, but that is enough to keep
  // the loop below from indexing past the shorter vector. The cells use EXPECT instead, so one run
  // reports every differing cell.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(testing::same_value(got[i], want[i]))
        << what << " cell " << i << ": " << got[i] << " vs " << want[i];
  }
}

TYPED_TEST(TreePredictTest, EveryStrategyMatchesTheReference) {
  using T = TypeParam;
  // The seed is also put into each failure label, so a report names the data it came from.
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  const std::vector<SplitOp> all_ops = {
      SplitOp::LESS_THAN,        SplitOp::LESS_OR_EQUAL, SplitOp::GREATER_THAN,
      SplitOp::GREATER_OR_EQUAL, SplitOp::EQUAL,         SplitOp::NOT_EQUAL,
      SplitOp::IN_SET,           SplitOp::NOT_IN_SET,    SplitOp::IS_MISSING};
  // One ensemble shape: how many trees to draw, how to draw them, and how the model combines them.
  struct Config {
    const char* name;
    int n_trees;
    testing::RandomTreeOptions tree;
    ModelOptions model;
  };
  // Fills in what the table varies and gives every configuration the same default_first of 0.3.
  // Leaves hold one value and complex predicates are absent unless the caller asks for them.
  auto tree_options = [](std::vector<SplitOp> ops, int leaf_width = 1, double complex = 0.0) {
    testing::RandomTreeOptions o;
    o.ops = std::move(ops);
    o.leaf_width = leaf_width;
    o.complex_probability = complex;
    o.default_first = 0.3;
    return o;
  };
  // Weight lists have one entry per tree, so changing n_trees means changing the list too. Group
  // lists may be shorter: the grouped lt case has 9 entries for 18 trees, and trees past the end
  // go to output 0. A single base score with several outputs, as in the wide leaves case, applies
  // to each output. The designated initialisers must keep the declaration order of ModelOptions.
  const std::vector<Config> configs = {
      {"single-output le sum", 40, tree_options({SplitOp::LESS_OR_EQUAL}), {}},
      {"single-output lt sum with base",
       25,
       tree_options({SplitOp::LESS_THAN}),
       {.base_scores = {0.75}}},
      {"single-output mixed ops",
       30,
       tree_options(all_ops),
       {.post_transform = PostTransform::SIGMOID}},
      {"single-output complex", 12, tree_options({SplitOp::LESS_THAN}, 1, 0.3), {}},
      {"grouped lt",
       18,
       tree_options({SplitOp::LESS_THAN}),
       {.base_scores = {1, 2, 3}, .tree_group = {0, 1, 2, 0, 1, 2, 2, 2, 1}, .n_outputs = 3}},
      {"grouped mixed with softmax",
       15,
       tree_options(all_ops),
       {.post_transform = PostTransform::SOFTMAX, .tree_group = {2, 0, 1, 1}, .n_outputs = 3}},
      {"wide leaves",
       9,
       tree_options({SplitOp::LESS_OR_EQUAL, SplitOp::IN_SET}, 3),
       {.base_scores = {0.5}, .n_outputs = 3}},
      {"weighted average",
       10,
       tree_options(all_ops),
       {.aggregation = AggregationKind::WEIGHTED_AVERAGE,
        .tree_weights = {0.5, 1, 2, 0.25, 3, 1, 1, 0.125, 2, 4},
        .base_scores = {0.5}}},
      {"weighted sum lt",
       10,
       tree_options({SplitOp::LESS_THAN}),
       {.aggregation = AggregationKind::WEIGHTED_SUM,
        .tree_weights = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
      {"min weighted",
       8,
       tree_options(all_ops, 1, 0.2),
       {.aggregation = AggregationKind::MIN,
        .tree_weights = {2, 0.5, 1, 1, 3, 1, 1, 1},
        .base_scores = {100}}},
      {"max grouped",
       8,
       tree_options({SplitOp::LESS_THAN}),
       {.aggregation = AggregationKind::MAX,
        .tree_group = {0, 1, 0, 1, 0, 1, 0, 1},
        .n_outputs = 2}},
      {"average",
       16,
       tree_options({SplitOp::LESS_OR_EQUAL}),
       {.aggregation = AggregationKind::AVERAGE, .base_scores = {2}}},
      {"soft vote",
       12,
       tree_options({SplitOp::LESS_THAN}),
       {.aggregation = AggregationKind::SOFT_VOTE, .tree_group = {0, 1, 2}, .n_outputs = 3}},
      {"majority vote", 7, tree_options(all_ops), {.aggregation = AggregationKind::MAJORITY_VOTE}},
      {"sigmoid binary",
       11,
       tree_options({SplitOp::LESS_THAN}),
       {.post_transform = PostTransform::SIGMOID_BINARY, .base_scores = {0.25, 9}, .n_outputs = 2}},
  };
  const int features = 6;
  for (const Config& config : configs) {
    // The unprepared model is kept for the reference, so the expected values do not depend on
    // anything the preparation builds.
    const auto raw = make_model<T>(random_trees<T>(rng, config.n_trees, config.tree), config.model);
    const auto model = prepared(raw);
    // One row opens the one-row strategies and two is the smallest batch. 37 is a multiple of
    // neither four nor eight, so walks that take rows in such lanes are left with a remainder.
    for (int rows : {1, 2, 37}) {
      for (double nan_rate : {0.0, 0.15}) {
        const std::vector<T> X = testing::random_rows<T>(rng, rows, features, nan_rate);
        ValueStore store;
        // Complex predicates look their inputs up by name in the store rather than in X, so the
        // store must hold the same values as the rows, column by column.
        testing::put_columns(store, X, rows, features);
        const std::string what = std::string(config.name) + " rows " + std::to_string(rows) +
                                 " nan " + std::to_string(nan_rate) + " seed " +
                                 std::to_string(seed);
        const std::vector<T> expected = testing::reference_predict(raw, X, rows, features, &store);
        expect_same(predict(model, X, rows, features, &store), expected, what);
        expect_same(predict_forced(model, X, rows, features, &store, TreeStrategy::GENERAL_LOOP),
                    expected, what + " general loop");
        // Past this point only unweighted sums remain. Weighted, averaged, voting, MIN and MAX
        // models have by now been checked through the driver's choice and the general loop.
        const bool plain_sum =
            model.aggregation == AggregationKind::SUM && model.tree_weights.empty();
        if (!plain_sum) continue;
        if (rows == 1) {
          expect_same(predict_forced(model, X, 1, features, &store, TreeStrategy::ONE_ROW_LOOP),
                      expected, what + " one-row loop");
          // The forest walk is forced only on rows drawn without NaN; for a row with NaN the
          // driver picks the one-row loop instead, as the StrategyChoice table expects.
          if (model.forest.built && nan_rate == 0.0) {
            expect_same(predict_forced(model, X, 1, features, &store, TreeStrategy::FOREST_ONE_ROW),
                        expected, what + " forest");
          }
        }
        // The direct walk adds each tree into one output, so several outputs or a group list rule
        // it out, while the number of rows does not matter.
        if (model.n_outputs == 1 && model.tree_group.empty()) {
          expect_same(
              predict_forced(model, X, rows, features, &store, TreeStrategy::DIRECT_PER_TREE),
              expected, what + " direct");
        }
      }
    }
  }
}

// Calls only choose_tree_strategy and predicts nothing, so has_nan and the row count are plain
// inputs and no rows need to exist.
TYPED_TEST(TreePredictTest, StrategyChoice) {
  using T = TypeParam;
  std::mt19937 rng(5);
  testing::RandomTreeOptions le;
  le.ops = {SplitOp::LESS_OR_EQUAL};
  testing::RandomTreeOptions lt;
  lt.ops = {SplitOp::LESS_THAN};
  const auto sum100 = prepared(make_model<T>(random_trees<T>(rng, 100, le)));
  const auto average100 = prepared(
      make_model<T>(random_trees<T>(rng, 100, le), {.aggregation = AggregationKind::AVERAGE}));
  // A single complex node among 100 trees is enough to change the choice: one row moves from the
  // forest to the one-row loop, and many rows move from the block walk to the direct one.
  auto trees = random_trees<T>(rng, 100, le);
  trees[3] = TreeBuilder()
                 .branch(0, 0, 1, 2)
                 .leaf(1)
                 .leaf(2)
                 .complex(0, testing::less_than_pred(0, 0))
                 .template build<T>();
  const auto complex100 = prepared(make_model<T>(trees));
  const auto three_class = prepared(make_model<T>(
      random_trees<T>(rng, 6, lt), {.tree_group = {0, 1, 2, 0, 1, 2}, .n_outputs = 3}));
  // Weights of 1 would not change the sum, yet a non-empty weight list alone sends the model to
  // the general loop, even for one row with a pool.
  const auto weighted =
      prepared(make_model<T>(random_trees<T>(rng, 2, lt), {.tree_weights = {1, 1}}));
  // 250 and 199 trees lie on either side of the tree-parallel minimum of 200. Together with the
  // pools of four workers and one they show that enough trees and at least two workers are both
  // needed.
  const auto big = prepared(make_model<T>(random_trees<T>(rng, 250, lt)));
  const auto just_below = prepared(make_model<T>(random_trees<T>(rng, 199, lt)));
  // Three trees compare with LE and three with LT, but no single tree mixes the two, so the block
  // walks still apply.
  auto both_modes_trees = random_trees<T>(rng, 3, le);
  for (auto& tree : random_trees<T>(rng, 3, lt)) both_modes_trees.push_back(tree);
  const auto both_modes = prepared(make_model<T>(both_modes_trees));
  const auto both_modes_grouped =
      prepared(make_model<T>(both_modes_trees, {.tree_group = {0, 1}, .n_outputs = 2}));
  // A model of one bare leaf has no branch to walk, and batches still take the block strategy.
  const auto leaves_only = prepared(make_model<T>({TreeBuilder().leaf(1).template build<T>()}));
  testing::RandomTreeOptions shares = le;
  shares.leaf_width = 3;
  const auto class_shares = prepared(make_model<T>(
      random_trees<T>(rng, 5, shares), {.aggregation = AggregationKind::AVERAGE, .n_outputs = 3}));
  const auto weighted_shares = prepared(
      make_model<T>(random_trees<T>(rng, 2, shares), {.tree_weights = {0.5, 0.5}, .n_outputs = 3}));
  // Reuses the trees holding the complex node. Grouping rules out the direct walk and the complex
  // node rules out the block walks, which leaves the general loop.
  const auto complex_grouped =
      prepared(make_model<T>(trees, {.tree_group = {0, 1}, .n_outputs = 2}));
  ThreadPool pool4(4);
  ThreadPool pool1(1);
  // Holds raw pointers, so the models and pools above must stay alive until the loop over the
  // cases ends.
  struct Case {
    const char* name;
    const TreeEnsembleModel<T>* model;
    int rows;
    bool has_nan;
    const ThreadPool* pool;
    TreeStrategy expected;
  };
  // Neighbouring cases mostly differ in one input, which shows what decides. NaN turns
  // FOREST_ONE_ROW into ONE_ROW_LOOP but leaves TREE_PARALLEL_SUM and the block strategies alone.
  // A pool matters only for one row: two rows with 250 trees and four workers still go to the
  // block walk. Zero rows count as a batch, not as a single row.
  const std::vector<Case> cases = {
      {"sum one row", &sum100, 1, false, nullptr, TreeStrategy::FOREST_ONE_ROW},
      {"sum one row with NaN", &sum100, 1, true, nullptr, TreeStrategy::ONE_ROW_LOOP},
      {"average", &average100, 1, false, nullptr, TreeStrategy::FOREST_ONE_ROW},
      {"average with NaN", &average100, 1, true, nullptr, TreeStrategy::ONE_ROW_LOOP},
      {"average over a pool", &average100, 1, false, &pool4, TreeStrategy::FOREST_ONE_ROW},
      {"average many rows", &average100, 500, false, nullptr, TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"complex one row", &complex100, 1, false, nullptr, TreeStrategy::ONE_ROW_LOOP},
      {"complex many rows", &complex100, 500, false, nullptr, TreeStrategy::DIRECT_PER_TREE},
      {"three classes one row", &three_class, 1, false, nullptr, TreeStrategy::FOREST_ONE_ROW},
      {"three classes one row with NaN", &three_class, 1, true, nullptr,
       TreeStrategy::ONE_ROW_LOOP},
      {"weights", &weighted, 1, false, &pool4, TreeStrategy::GENERAL_LOOP},
      {"250 trees over a pool", &big, 1, false, &pool4, TreeStrategy::TREE_PARALLEL_SUM},
      {"250 trees over a pool, NaN", &big, 1, true, &pool4, TreeStrategy::TREE_PARALLEL_SUM},
      {"250 trees, one worker", &big, 1, false, &pool1, TreeStrategy::FOREST_ONE_ROW},
      {"250 trees, no pool", &big, 1, false, nullptr, TreeStrategy::FOREST_ONE_ROW},
      {"199 trees over a pool", &just_below, 1, false, &pool4, TreeStrategy::FOREST_ONE_ROW},
      {"sum many rows", &sum100, 500, false, nullptr, TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"sum many rows with NaN", &sum100, 500, true, nullptr, TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"sum of no rows", &sum100, 0, false, nullptr, TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"sum two rows over a pool", &big, 2, false, &pool4, TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"single leaves, no forest", &leaves_only, 9, false, nullptr,
       TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"three classes 50 rows", &three_class, 50, false, nullptr, TreeStrategy::GROUPED_BLOCK},
      {"three classes 50 rows with NaN", &three_class, 50, true, nullptr,
       TreeStrategy::GROUPED_BLOCK},
      {"LE and LT trees together", &both_modes, 50, false, nullptr,
       TreeStrategy::SINGLE_OUTPUT_BLOCK},
      {"LE and LT trees together, grouped", &both_modes_grouped, 50, false, nullptr,
       TreeStrategy::GROUPED_BLOCK},
      {"leaf vectors, averaged, one row", &class_shares, 1, false, nullptr,
       TreeStrategy::ONE_ROW_LOOP},
      {"leaf vectors, averaged, many rows", &class_shares, 50, true, nullptr,
       TreeStrategy::GROUPED_BLOCK},
      {"leaf vectors, weighted", &weighted_shares, 50, false, nullptr, TreeStrategy::GENERAL_LOOP},
      {"complex and grouped", &complex_grouped, 50, false, nullptr, TreeStrategy::GENERAL_LOOP},
      {"weights, many rows", &weighted, 50, false, nullptr, TreeStrategy::GENERAL_LOOP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_tree_strategy(*c.model, c.rows, c.has_nan, c.pool), c.expected) << c.name;
  }
}

// Rebuilds the expected sum by hand with the same grouping of additions. Floating-point addition
// is not associative, so an exact comparison is only meaningful when both sides group the terms
// alike.
TYPED_TEST(TreePredictTest, TreeParallelSumAddsChunksInOrder) {
  using T = TypeParam;
  std::mt19937 rng(11);
  testing::RandomTreeOptions options;
  options.ops = {SplitOp::LESS_THAN, SplitOp::GREATER_THAN};
  const auto model =
      prepared(make_model<T>(random_trees<T>(rng, 250, options), {.base_scores = {0.125}}));
  ThreadPool pool(4);
  for (int trial = 0; trial < 5; ++trial) {
    const std::vector<T> X =
        testing::random_rows<T>(rng, 1, options.n_features, trial % 2 ? 0.2 : 0.0);
    // Chunks of 62, 63, 62 and 63 trees, each summed from 0, then added to the base in order.
    const int bounds[5] = {0, 62, 125, 187, 250};
    T total = T(0.125);
    // Each bound is 250 * k / 4 rounded down: 62.5 gives 62 and 187.5 gives 187. The base score
    // enters once, through total, and not once per chunk.
    for (int k = 0; k < 4; ++k) {
      T sum = 0;
      for (int t = bounds[k]; t < bounds[k + 1]; ++t) {
        sum += model.trees[t].leaf_value[traverse_single(model.trees[t], X.data(), true, nullptr)];
      }
      total += sum;
    }
    // One row, 250 trees and four workers are past the tree-parallel threshold, so it is the pool
    // argument that brings that strategy in.
    std::vector<T> out = predict(model, X, 1, options.n_features, nullptr, &pool);
    EXPECT_EQ(out[0], total) << "trial " << trial;
    // The general loop adds tree by tree: the same value up to rounding.
    const std::vector<T> general =
        predict_forced(model, X, 1, options.n_features, nullptr, TreeStrategy::GENERAL_LOOP);
    // The allowance is relative plus absolute. For a float result of 2 it is 2e-5 + 1e-5 = 3e-5;
    // the absolute part keeps the check usable when the sum is close to zero. In double the
    // absolute part is the larger one until the result passes 1e8.
    EXPECT_NEAR(out[0], general[0], std::fabs(general[0]) * (sizeof(T) == 4 ? 1e-5 : 1e-13) + 1e-5);
  }
}

// Uses bare leaves, whose value does not depend on the row, so each expected output can be worked
// out from the leaves, weights, groups and base scores alone.
TYPED_TEST(TreePredictTest, AggregationEdgeCases) {
  using T = TypeParam;
  const auto leaf = [](double v) { return TreeBuilder().leaf(v).template build<T>(); };
  const std::vector<T> row = {0};
  // The expected values are laid out row by row: two rows of two outputs with bases 1 and 2 read
  // 1, 2, 1, 2.
  struct Case {
    const char* name;
    std::vector<FlatTree<T>> trees;
    ModelOptions options;
    int rows;
    std::vector<T> expected;
  };
  // MIN starts from the largest finite value and MAX from its negative, so these come out
  // unchanged when there are no trees.
  const T big = std::numeric_limits<T>::max();
  // Worked through: the average is (0.5 + 1 + 2) / 2 = 1.75, dividing by the trees and not by the
  // base as well. The weighted average is (1 * 2 + 3 * 6) / (1 + 3) = 5, but without weights it is
  // the plain sum 8. MIN and MAX weigh each leaf before comparing, 3 * 2 = 6 against 10 * 0.5 = 5,
  // and ignore base scores. In the short group list the second tree has no entry and lands in
  // column 0.
  const std::vector<Case> cases = {
      {"one base score for every cell",
       {},
       {.base_scores = {0.5}, .n_outputs = 2},
       3,
       {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
      {"a base score per output", {}, {.base_scores = {1, 2}, .n_outputs = 2}, 2, {1, 2, 1, 2}},
      {"no base scores", {}, {.n_outputs = 2}, 1, {0, 0}},
      {"min ignores base scores",
       {},
       {.aggregation = AggregationKind::MIN, .base_scores = {3}},
       1,
       {big}},
      {"max without trees", {}, {.aggregation = AggregationKind::MAX}, 2, {-big, -big}},
      {"max weighted",
       {leaf(3), leaf(10)},
       {.aggregation = AggregationKind::MAX, .tree_weights = {2, 0.5}},
       1,
       {6}},
      {"min weighted",
       {leaf(3), leaf(10)},
       {.aggregation = AggregationKind::MIN, .tree_weights = {2, 0.5}},
       1,
       {5}},
      {"min skips NaN",
       {leaf(std::nan("")), leaf(4)},
       {.aggregation = AggregationKind::MIN},
       1,
       {4}},
      {"groups swap columns",
       {leaf(1), leaf(2)},
       {.tree_group = {1, 0}, .n_outputs = 2},
       1,
       {2, 1}},
      {"short group list", {leaf(1), leaf(2)}, {.tree_group = {1}, .n_outputs = 2}, 1, {2, 1}},
      {"base plus sum", {leaf(1), leaf(2)}, {.base_scores = {0.5}}, 1, {3.5}},
      {"average includes the base",
       {leaf(1), leaf(2)},
       {.aggregation = AggregationKind::AVERAGE, .base_scores = {0.5}},
       1,
       {1.75}},
      {"weighted average",
       {leaf(2), leaf(6)},
       {.aggregation = AggregationKind::WEIGHTED_AVERAGE, .tree_weights = {1, 3}},
       1,
       {5}},
      {"weighted average without weights",
       {leaf(2), leaf(6)},
       {.aggregation = AggregationKind::WEIGHTED_AVERAGE},
       1,
       {8}},
      {"weighted sum",
       {leaf(2), leaf(6)},
       {.aggregation = AggregationKind::WEIGHTED_SUM, .tree_weights = {1, 3}},
       1,
       {20}},
      {"majority vote is a sum",
       {leaf(2), leaf(6)},
       {.aggregation = AggregationKind::MAJORITY_VOTE, .tree_weights = {1, 3}},
       1,
       {20}},
      {"max over negatives",
       {leaf(-3), leaf(-5)},
       {.aggregation = AggregationKind::MAX, .base_scores = {7}},
       1,
       {-3}},
      // The weighted contribution is rounded, then added: one fused rounding gives 0.970000029
      // in float and 1.1000000000000001 in double.
      {"weighted sum rounds the product first",
       {leaf(sizeof(T) == 4 ? 1.1 : 3)},
       {.tree_weights = {sizeof(T) == 4 ? 0.7 : 0.3}, .base_scores = {0.2}},
       2,
       {sizeof(T) == 4 ? T(0.969999969f) : T(1.0999999999999999),
        sizeof(T) == 4 ? T(0.969999969f) : T(1.0999999999999999)}},
  };
  for (const Case& c : cases) {
    const auto model = prepared(make_model<T>(c.trees, c.options));
    // One column per row, matching the stride of 1 passed below.
    std::vector<T> X(c.rows, T(0));
    expect_same(predict(model, X, c.rows, 1, nullptr), c.expected, c.name);
  }
}

TYPED_TEST(TreePredictTest, StrideAndZeroRows) {
  using T = TypeParam;
  // The stump splits on feature 1 at 0.5, giving 10 on one side and 20 on the other.
  auto model = prepared(make_model<T>({testing::stump<T>(1, 0.5, 10, 20)}));
  // Set by hand to the width of the rows in X, because this is the value a stride of 0 or -1 must
  // fall back to.
  model.n_features = 3;
  // Two rows of three: feature 1 is 0 in the first and 1 in the second, giving 10 and 20. The 9s
  // are decoys, since reading a neighbouring column would turn the first result into 20.
  const std::vector<T> X = {9, 0, 9, 9, 1, 9};
  // A stride of 0 or below falls back to n_features.
  for (int stride : {0, -1, 3}) {
    expect_same(predict(model, X, 2, stride, nullptr), std::vector<T>{10, 20},
                "stride " + std::to_string(stride));
  }
  // With zero rows the output must be left alone, so the 42 placed here has to survive the call.
  std::vector<T> out = {T(42)};
  predict_impl(model, X.data(), 0, out.data(), nullptr, 3, nullptr);
  EXPECT_EQ(out[0], T(42));
}

}  // namespace
}  // namespace tree_predict_test
}  // namespace zyvo::rt::impl
