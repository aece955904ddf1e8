#include "runtime/models/tree/perfect_forest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/cpu_features.h"
#include "runtime/models/tree/perfect_forest_walk.h"
#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace perfect_forest_test {
namespace {

using testing::complete_tree;
using testing::make_model;
using testing::prepared;
using testing::RandomTreeOptions;
using testing::TreeBuilder;

template <typename T>
class PerfectForestTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PerfectForestTest, Precisions);

constexpr int32_t kMissingFirst = std::numeric_limits<int32_t>::min();

TYPED_TEST(PerfectForestTest, PadsEachTreeToAPerfectTreeOfItsDepth) {
  using T = TypeParam;
  // Tree 0: the root sends NaN to its first child, a leaf one level above the others; tree 1 is
  // a single leaf.
  const auto model = prepared(make_model<T>({TreeBuilder()
                                                 .branch(2, 0.5, 1, 2, SplitOp::LESS_THAN, 1)
                                                 .leaf(10)
                                                 .branch(1, -1, 3, 4)
                                                 .leaf(20)
                                                 .leaf(30)
                                                 .template build<T>(),
                                             TreeBuilder().leaf(7).template build<T>()},
                                            {.tree_group = {1, 0}, .n_outputs = 2}));
  const PerfectForest<T>& forest = model.perfect;
  ASSERT_TRUE(forest.built);
  EXPECT_TRUE(forest.routes_missing);
  EXPECT_FALSE(forest.le_only);
  ASSERT_EQ(forest.trees.size(), 2u);
  EXPECT_EQ(forest.trees[0].depth, 2);
  EXPECT_EQ(forest.trees[0].first_branch, 0);
  EXPECT_EQ(forest.trees[0].first_leaf, 0);
  EXPECT_EQ(forest.trees[0].out_index, 1);
  EXPECT_EQ(forest.trees[1].depth, 0);
  EXPECT_EQ(forest.trees[1].first_branch, 3);
  EXPECT_EQ(forest.trees[1].first_leaf, 4);
  EXPECT_EQ(forest.trees[1].out_index, 0);
  // The leaf at depth 1 fills both leaf slots below it; the slot above them compares feature 0.
  // The branch slots end in unused padding.
  std::vector<int32_t> feature = {2 | kMissingFirst, 0, 1};
  std::vector<T> threshold = {0.5, 0, -1};
  feature.resize(3 + kPerfectSlotPadding);
  threshold.resize(3 + kPerfectSlotPadding);
  EXPECT_EQ(forest.feature, feature);
  EXPECT_EQ(forest.threshold, threshold);
  EXPECT_EQ(forest.leaf_value, (std::vector<T>{10, 10, 20, 30, 7}));
}

TYPED_TEST(PerfectForestTest, BuiltForSimpleEnsemblesWithinTheBudgets) {
  using T = TypeParam;
  auto tree = [](const TreeBuilder& builder) { return builder.template build<T>(); };
  // A chain of 3 branches: 7 nodes that pad to 15 slots, more than twice their count, but few
  // bytes. A chain of 12 pads to 8191 slots, beyond the bytes one uneven tree may take; one of 20
  // to 2^21 - 1 slots, 12 MB in float, beyond the whole budget; one of 25 is deeper than any
  // padded tree.
  const FlatTree<T> chain = tree(testing::chain_tree(3, 2));
  const FlatTree<T> chain12 = tree(testing::chain_tree(12, 2));
  const FlatTree<T> long_chain = tree(testing::chain_tree(20, 2));
  const FlatTree<T> deep_chain = tree(testing::chain_tree(kMaxPerfectDepth + 1, 2));
  struct Case {
    const char* name;
    std::vector<FlatTree<T>> trees;
    int n_outputs;
    bool built;
    bool routes_missing;
    bool le_only;
    std::vector<bool> padded = {};  // per tree, when built; empty: every tree
  };
  const std::vector<Case> cases = {
      {"no trees", {}, 1, false, false, false},
      {"LESS_THAN and LESS_OR_EQUAL trees",
       {tree(complete_tree(2)), tree(complete_tree(2, SplitOp::LESS_OR_EQUAL))},
       1,
       false,
       false,
       false},
      {"a complex predicate",
       {tree(complete_tree(2).complex(0, testing::less_than_pred(0, 0)))},
       1,
       false,
       false,
       false},
      {"leaf vectors",
       {tree(TreeBuilder(2).branch(0, 0, 1, 2).vector_leaf({1, 2}).vector_leaf({3, 4}))},
       2,
       false,
       false,
       false},
      {"a chain alone is within the byte budget", {chain}, 1, true, true, false},
      {"the chain beside a complete tree is within the slot budget",
       {tree(complete_tree(3)), chain},
       1,
       true,
       true,
       false},
      {"a chain of 12 alone is beyond a tree's bytes", {chain12}, 1, false, false, false},
      {"a long chain alone is beyond both", {long_chain}, 1, false, false, false},
      {"a tree beyond the depth limit alone", {deep_chain}, 1, false, false, false},
      {"the trees within the budgets padded, the others not",
       {tree(complete_tree(3)), long_chain, chain, deep_chain, tree(TreeBuilder().leaf(4))},
       1,
       true,
       false,
       false,
       {true, false, true, false, true}},
      {"a chain of two branches", {tree(testing::chain_tree(2, 2))}, 1, true, true, false},
      {"LESS_OR_EQUAL trees",
       {tree(complete_tree(2, SplitOp::LESS_OR_EQUAL))},
       1,
       true,
       true,
       true},
      // Without a branch every tree is LE-only (and LT-only): the ensemble's mode is LE.
      {"single leaves",
       {tree(TreeBuilder().leaf(1)), tree(TreeBuilder().leaf(2))},
       1,
       true,
       true,
       true},
      // The layout cannot send NaN to a node other than the two children.
      {"a default child below the children",
       {tree(TreeBuilder()
                 .branch(0, 0, 1, 2, SplitOp::LESS_THAN, 3)
                 .branch(1, 0, 3, 4)
                 .leaf(1)
                 .leaf(2)
                 .leaf(3)),
        tree(complete_tree(2))},
       1,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    const auto model = prepared(make_model<T>(c.trees, {.n_outputs = c.n_outputs}));
    EXPECT_EQ(model.perfect.built, c.built) << c.name;
    if (!c.built) continue;
    EXPECT_EQ(model.perfect.routes_missing, c.routes_missing) << c.name;
    EXPECT_EQ(model.perfect.le_only, c.le_only) << c.name;
    for (size_t t = 0; t < c.trees.size(); ++t) {
      const bool padded = c.padded.empty() || c.padded[t];
      EXPECT_EQ(model.perfect.trees[t].padded, padded) << c.name << ", tree " << t;
      if (!padded) {
        EXPECT_FALSE(model.perfect.trees[t].routes_missing) << c.name << ", tree " << t;
      }
    }
  }
}

// Trees beyond the slot budget are padded in model order while the byte budget lasts.
TYPED_TEST(PerfectForestTest, PadsUnevenTreesWhileTheByteBudgetLasts) {
  using T = TypeParam;
  // A chain of 9 pads to 1023 slots; as many chains as fit the budget are padded.
  const FlatTree<T> chain = testing::chain_tree(9, 3).template build<T>();
  const int64_t bytes = 511 * static_cast<int64_t>(sizeof(int32_t) + sizeof(T)) +
                        512 * static_cast<int64_t>(sizeof(T));
  const int fitting = static_cast<int>(kPerfectPaddingBytes / bytes);
  const auto model = prepared(make_model<T>(std::vector<FlatTree<T>>(fitting + 2, chain)));
  ASSERT_TRUE(model.perfect.built);
  for (int t = 0; t < fitting + 2; ++t) {
    EXPECT_EQ(model.perfect.trees[t].padded, t < fitting) << "tree " << t;
  }
  EXPECT_EQ(model.perfect.leaf_value.size(), static_cast<size_t>(fitting) * 512);
}

// The value of the leaf that `row` reaches in the original tree, walked node by node.
template <typename T>
T leaf_value_of(const FlatTree<T>& tree, const T* row, bool le) {
  int node = 0;
  while (tree.split_feature[node] >= 0) {
    const T x = row[tree.split_feature[node]];
    const T t = tree.threshold[node];
    if (x != x) {
      node = tree.default_child[node];
    } else {
      node = (le ? x <= t : x < t) ? tree.first_child[node] : tree.second_child[node];
    }
  }
  return tree.leaf_value[node];
}

bool same_bits(const auto& a, const auto& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// The vector walk under test: the 256-bit kernel or its 512-bit twin.
enum class Kernel { kAvx2, kAvx512 };

template <typename T>
void walk_with(Kernel kernel, const PerfectForest<T>& forest, int t, const T* X, int64_t stride,
               int n, T* cells, int64_t row_step) {
  if (kernel == Kernel::kAvx2) {
    perfect_tree_walk_avx2(forest, t, X, stride, n, cells, row_step);
  } else {
    perfect_tree_walk_avx512(forest, t, X, stride, n, cells, row_step);
  }
}

// `tree` with each leaf's value replaced, with `probability`, by -0 or +0, so that the cells'
// sums meet both zeros.
template <typename T>
FlatTree<T> with_zero_leaves(FlatTree<T> tree, std::mt19937& rng, double probability) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < tree.num_nodes; ++i) {
    if (tree.split_feature[i] < 0 && unit(rng) < probability) {
      tree.leaf_value[i] = unit(rng) < 0.7 ? T(-0.0) : T(0);
    }
  }
  return tree;
}

// The vector walk against its row-by-row twin (bit for bit) and that against the original trees,
// on complete and lopsided random trees of every depth up to 12, with NaN, infinities, both zeros
// and the extreme values among the rows and the thresholds, both zeros among the leaves and the
// cells they add to, in both comparison modes, on row counts around the lane and group widths,
// dense and strided cells.
template <typename T>
void expect_vector_walk_matches_its_twin_and_the_trees(Kernel kernel) {
  const unsigned seed = 1234;
  std::mt19937 rng(seed);
  for (int depth = 0; depth <= 12; ++depth) {
    for (bool le : {false, true}) {
      RandomTreeOptions options;
      options.max_depth = depth;
      options.ops = {le ? SplitOp::LESS_OR_EQUAL : SplitOp::LESS_THAN};
      options.default_first = 0.5;
      options.n_features = 5;
      options.uniform = true;
      const FlatTree<T> complete = with_zero_leaves(
          testing::with_edge_thresholds(testing::random_tree<T>(rng, options), rng, 0.2), rng, 0.3);
      options.uniform = false;
      const FlatTree<T> lopsided = with_zero_leaves(
          testing::with_edge_thresholds(testing::random_tree<T>(rng, options), rng, 0.2), rng, 0.3);
      const auto model = prepared(make_model<T>({complete, lopsided}));
      ASSERT_TRUE(model.perfect.built) << "depth " << depth;
      ASSERT_TRUE(model.perfect.routes_missing) << "depth " << depth;
      for (int stride : {5, 7, 64}) {
        for (int rows : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 128, 129}) {
          for (int64_t row_step : {1, 3}) {
            const std::vector<T> X = testing::edge_rows<T>(rng, rows, stride, 0.2);
            std::vector<T> start(static_cast<size_t>(rows) * row_step);
            for (T& v : start) {
              const int k = std::uniform_int_distribution<int>(-8, 9)(rng);
              v = k == 9 ? T(-0.0) : static_cast<T>(k);
            }
            for (int t = 0; t < 2; ++t) {
              const std::string what = "depth " + std::to_string(depth) + " le " +
                                       std::to_string(le) + " tree " + std::to_string(t) +
                                       " stride " + std::to_string(stride) + " rows " +
                                       std::to_string(rows) + " step " + std::to_string(row_step) +
                                       " seed " + std::to_string(seed);
              std::vector<T> scalar_out = start;
              perfect_tree_walk_scalar(model.perfect, t, X.data(), stride, rows, scalar_out.data(),
                                       row_step);
              std::vector<T> vector_out = start;
              walk_with(kernel, model.perfect, t, X.data(), stride, rows, vector_out.data(),
                        row_step);
              ASSERT_TRUE(same_bits(vector_out, scalar_out)) << what;
              std::vector<T> expected = start;
              for (int r = 0; r < rows; ++r) {
                expected[r * row_step] +=
                    leaf_value_of(model.trees[t], X.data() + static_cast<int64_t>(r) * stride, le);
              }
              ASSERT_TRUE(same_bits(scalar_out, expected)) << what;
            }
          }
        }
      }
    }
  }
}

TYPED_TEST(PerfectForestTest, TheAvx2WalkMatchesItsTwinAndTheTrees) {
  expect_vector_walk_matches_its_twin_and_the_trees<TypeParam>(Kernel::kAvx2);
}

TYPED_TEST(PerfectForestTest, TheWideWalkMatchesItsTwinAndTheTrees) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this CPU has no AVX-512 F and VL";
  expect_vector_walk_matches_its_twin_and_the_trees<TypeParam>(Kernel::kAvx512);
}

}  // namespace
}  // namespace perfect_forest_test
}  // namespace zyvo::rt::impl
