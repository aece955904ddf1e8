// The compact records of deep, sparse trees: which trees get them and how they are laid out, the
// leaf vectors held once, and the walks over them (rows in lockstep, trees side by side) against
// the row-by-row reference and the trees' own arrays.
#include "runtime/models/tree/compact_forest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/models/tree/compact_walk.h"
#include "runtime/models/tree/tree_builders.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {
namespace compact_forest_test {
namespace {

using testing::make_model;
using testing::prepared;
using testing::RandomTreeOptions;
using testing::TreeBuilder;

// Holds no state: it only ties the suite to the Precisions list, so every test below runs once
// with TypeParam float and once with double.
template <typename T>
class CompactForestTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CompactForestTest, Precisions);

// Checks the layout record by record on a tree small enough to write down. Its nodes are already
// numbered in the expected order, so record i stands for node i.
TYPED_TEST(CompactForestTest, RecordsLieDepthFirstWithSiblingsSideBySide) {
  using T = TypeParam;
  // 0: x0 <= 1 ? 1 : 2; 1: x1 <= 2 ? 3 : 4, NaN to 3; 2: leaf 10; 3: leaf 20; 4: leaf 30.
  const auto model = prepared(make_model<T>({TreeBuilder()
                                                 .branch(0, 1, 1, 2, SplitOp::LESS_OR_EQUAL)
                                                 .branch(1, 2, 3, 4, SplitOp::LESS_OR_EQUAL, 3)
                                                 .leaf(10)
                                                 .leaf(20)
                                                 .leaf(30)
                                                 .template build<T>()},
                                            {.aggregation = AggregationKind::AVERAGE}));
  // The perfect forest pads this tree; without it, the tree gets records.
  ASSERT_TRUE(model.perfect.built);
  // The padding covers the only tree, so nothing is left for the records. The layout can only be
  // examined on a copy of the model that has no perfect forest.
  EXPECT_FALSE(model.compact.built);
  TreeEnsembleModel<T> unpadded = testing::without_perfect_forest(model);
  const CompactForest<T>& compact = unpadded.compact;
  ASSERT_TRUE(compact.built);
  // Five nodes and two parking records.
  ASSERT_EQ(compact.nodes.size(), 7u);
  EXPECT_TRUE(compact.trees[0].laid_out);
  EXPECT_TRUE(compact.trees[0].routes_missing);
  EXPECT_EQ(compact.trees[0].root, 0);
  const auto& n = compact.nodes;
  EXPECT_EQ(n[0].feature, 0 | kCompactLessOrEqual);
  // Only the first child's index is stored; the second is child + 1. Here 1 means records 1 and 2,
  // and the 3 in record 1 means records 3 and 4.
  EXPECT_EQ(n[0].child, 1);
  // The feature field packs the column index with flag bits. Node 1 sends NaN to node 3, its first
  // child, hence the missing-first flag, which the root's record does not carry.
  EXPECT_EQ(n[1].feature, 1 | kCompactLessOrEqual | kCompactMissingFirst);
  EXPECT_EQ(n[1].child, 3);
  // A negative feature marks a leaf. With one value per leaf, threshold holds that value and child
  // the record's own index; in trees with leaf vectors, child is an offset into leaf_vectors
  // instead.
  EXPECT_LT(n[2].feature, 0);
  EXPECT_EQ(n[2].threshold, T(10));
  EXPECT_EQ(n[2].child, 2);
  EXPECT_EQ(n[3].threshold, T(20));
  EXPECT_EQ(n[4].threshold, T(30));
  // Parking starts right after the tree's records. A step goes to child or child + 1, so there are
  // two parking records, both pointing at 5: whichever way a comparison falls, a parked lane stays
  // on 5 or 6.
  EXPECT_EQ(compact.parking, 5);
  EXPECT_EQ(n[5].child, 5);
  EXPECT_EQ(n[6].child, 5);
}

// Builds a forest of one tree per case, so the forest's built flag shows directly whether that
// tree was accepted. A second model then checks that padded trees and trees with records can stand
// side by side.
TYPED_TEST(CompactForestTest, WhichTreesGetRecords) {
  using T = TypeParam;
  // Thirty links are more than any padded tree may have, so in the mixed model below this chain is
  // left to the records.
  const auto deep = [](SplitOp op) { return testing::chain_tree(30, 3, op).template build<T>(); };
  struct Case {
    const char* name;
    FlatTree<T> tree;
    bool laid_out;        // the one tree gets records (a forest of none is not built)
    bool routes_missing;  // and they serve rows with NaN
  };
  FlatTree<T> vectors =
      TreeBuilder(3).branch(0, 1, 1, 2).vector_leaf({1, 2, 3}).vector_leaf({4, 5, 6}).build<T>();
  std::vector<Case> cases;
  cases.push_back({"a deep LESS_THAN chain", deep(SplitOp::LESS_THAN), true, true});
  cases.push_back({"a deep LESS_OR_EQUAL chain", deep(SplitOp::LESS_OR_EQUAL), true, true});
  cases.push_back({"leaf vectors", vectors, true, true});
  cases.push_back({"a single leaf", TreeBuilder().leaf(4).build<T>(), true, true});
  // Node 0 names itself as the default child. A record can only send NaN to one of its two
  // children, so the tree is laid out but must not serve rows with NaN.
  cases.push_back(
      {"a default child that is neither child",
       TreeBuilder().branch(0, 1, 1, 2, SplitOp::LESS_THAN, 0).leaf(1).leaf(2).build<T>(), true,
       false});
  // The root compares with the builder's default and node 1 with LESS_OR_EQUAL. A forest may mix
  // comparisons between its trees, but a single tree may not.
  cases.push_back({"two comparisons",
                   TreeBuilder()
                       .branch(0, 1, 1, 2)
                       .branch(1, 1, 3, 4, SplitOp::LESS_OR_EQUAL)
                       .leaf(1)
                       .leaf(2)
                       .leaf(3)
                       .build<T>(),
                   false, false});
  cases.push_back({"a complex predicate",
                   TreeBuilder()
                       .branch(0, 1, 1, 2)
                       .leaf(1)
                       .leaf(2)
                       .complex(0, testing::less_than_pred(0, 1))
                       .build<T>(),
                   false, false});
  // Both branches lead to node 1, while the layout needs two adjacent sibling records.
  cases.push_back(
      {"a child reached twice", TreeBuilder().branch(0, 1, 1, 1).leaf(1).build<T>(), false, false});
  // The mask plus one is the smallest index that no longer fits beside the flag bits.
  cases.push_back(
      {"a feature beyond the records' bits",
       TreeBuilder().branch(kCompactFeatureMask + 1, 1, 1, 2).leaf(1).leaf(2).build<T>(), false,
       false});
  for (const Case& c : cases) {
    const auto model = testing::without_perfect_forest(prepared(make_model<T>({c.tree})));
    ASSERT_EQ(model.compact.built, c.laid_out) << c.name;
    if (!c.laid_out) continue;
    EXPECT_TRUE(model.compact.trees[0].laid_out) << c.name;
    EXPECT_EQ(model.compact.trees[0].routes_missing, c.routes_missing) << c.name;
  }
  // A tree the perfect forest pads keeps no records; the deep one beside it does.
  const auto mixed = prepared(
      make_model<T>({testing::complete_tree(3).template build<T>(), deep(SplitOp::LESS_THAN)}));
  ASSERT_TRUE(mixed.perfect.built);
  // These two asserts make sure the model really is mixed; otherwise the checks on the records
  // would prove nothing.
  ASSERT_TRUE(mixed.perfect.trees[0].padded);
  ASSERT_FALSE(mixed.perfect.trees[1].padded);
  // The trees array is indexed by position in the model, so a tree without records still has its
  // entry.
  EXPECT_FALSE(mixed.compact.trees[0].laid_out);
  EXPECT_TRUE(mixed.compact.trees[1].laid_out);
}

// Deep, sparse trees (a random forest's shape), one value or three per leaf, both comparisons,
// NaN sent to either child.
template <typename T>
TreeEnsembleModel<T> deep_forest(std::mt19937& rng, int n_trees, int n_features) {
  std::vector<FlatTree<T>> trees;
  for (int t = 0; t < n_trees; ++t) {
    RandomTreeOptions options;
    // Depth limits run from 12 to 31 and then start again: tree 19 gets 31, tree 20 gets 12.
    options.max_depth = 12 + t % 20;
    options.leaf_probability = 0.4;
    options.n_features = n_features;
    options.default_first = 0.4;
    options.ops = {t % 2 == 0 ? SplitOp::LESS_OR_EQUAL : SplitOp::LESS_THAN};
    // Comparison alternates every two trees and width every three, so six trees in a row cover
    // every pairing: tree 0 is LESS_OR_EQUAL with vectors, 1 LESS_THAN with single values, 2
    // LESS_OR_EQUAL with single values, 3 LESS_THAN with vectors.
    options.leaf_width = t % 3 == 0 ? 3 : 1;
    trees.push_back(testing::random_tree<T>(rng, options));
  }
  return testing::without_perfect_forest(prepared(make_model<T>(trees, {.n_outputs = 3})));
}

// Walks n rows through one tree and returns the index of the leaf record each row reaches. One
// extra element, set to -7, which is no record index, guards the end of the output; with n = 0 it
// is the only element.
template <typename T, CompactCompare Mode, bool Missing, int Lanes>
std::vector<int32_t> rows_walk(const CompactForest<T>& compact, int32_t root,
                               const std::vector<T>& X, int stride, int n) {
  std::vector<int32_t> leaves(static_cast<size_t>(n) + 1, -7);
  compact_rows_lockstep<T, Mode, Missing, Lanes>(compact, root, X.data(), stride, n, leaves.data());
  EXPECT_EQ(leaves.back(), -7) << "written past the rows";
  leaves.pop_back();
  return leaves;
}

// Whether leaf record `leaf` holds the contribution of the leaf that the tree's own arrays reach
// for `row`: the value of a width-1 tree, the vector of a wider one, bit for bit.
template <typename T>
bool same_contribution(const CompactForest<T>& compact, int32_t leaf, const FlatTree<T>& tree,
                       const T* row) {
  const int node = traverse_single(tree, row, true, nullptr);
  const CompactNode<T>& record = compact.nodes[leaf];
  // A walk that stopped on a branch record has not finished, whatever its threshold holds.
  if (record.feature >= 0) return false;
  if (tree.leaf_width == 1) {
    // Comparing bytes tells -0 from +0, which == would treat as equal.
    return std::memcmp(&record.threshold, &tree.leaf_value[node], sizeof(T)) == 0;
  }
  // Both offsets count values, not bytes or vectors, and the two arrays are laid out differently,
  // so the contents are compared and not the positions.
  return std::memcmp(compact.leaf_vectors.data() + record.child,
                     tree.leaf_vector.data() + tree.leaf_vector_index[node],
                     sizeof(T) * static_cast<size_t>(tree.leaf_width)) == 0;
}

TYPED_TEST(CompactForestTest, EachDistinctLeafVectorIsHeldOnce) {
  using T = TypeParam;
  const auto shares = [](std::vector<double> a, std::vector<double> b, std::vector<double> c) {
    return TreeBuilder(2)
        .branch(0, 1, 1, 2)
        .vector_leaf(a)
        .branch(1, 1, 3, 4)
        .vector_leaf(b)
        .vector_leaf(c)
        .template build<T>();
  };
  // -0 and +0 are different vectors: the records keep the bits.
  const auto model = testing::without_perfect_forest(prepared(make_model<T>(
      {shares({1, 0}, {0, 1}, {1, 0}), shares({0, 1}, {0.5, 0.5}, {-0.0, 1})}, {.n_outputs = 2})));
  ASSERT_TRUE(model.compact.built);
  // Six vectors go in and four stay, two values each. {1,0} repeats inside the first tree and
  // {0,1} across the trees, so sharing spans the whole forest.
  EXPECT_EQ(model.compact.leaf_vectors.size(), 8u);  // {1,0} {0,1} {.5,.5} {-0,1}
}

// Checks in two steps: the lockstep walks must reach the same records as the single-row walk, and
// those records must hold what the tree's own arrays give. The second step catches a wrong layout,
// which all the record walks would follow alike.
TYPED_TEST(CompactForestTest, RowWalksMatchTheReferenceAndTheTreesOwnArrays) {
  using T = TypeParam;
  const unsigned seed = 515;
  std::mt19937 rng(seed);
  const int stride = 7;
  const auto model = deep_forest<T>(rng, 8, stride);
  ASSERT_TRUE(model.compact.built);
  const CompactForest<T>& compact = model.compact;
  enum class Rows { kGrid, kGridWithNan, kEdgeValues };
  // Covers no rows, fewer rows than the eight lanes, and counts that leave some lanes without a
  // row at the end, such as 17 and 129.
  for (int n : {0, 1, 5, 15, 16, 17, 40, 129}) {
    for (Rows kind : {Rows::kGrid, Rows::kGridWithNan, Rows::kEdgeValues}) {
      // Edge values hold NaN among the infinities, zeros and extremes.
      const std::vector<T> rows =
          kind == Rows::kEdgeValues
              ? testing::edge_rows<T>(rng, n, stride, 0.3)
              : testing::random_rows<T>(rng, n, stride, kind == Rows::kGrid ? 0.0 : 0.15);
      for (size_t t = 0; t < model.trees.size(); ++t) {
        const FlatTree<T>& tree = model.trees[t];
        ASSERT_TRUE(compact.trees[t].laid_out);
        const int32_t root = compact.trees[t].root;
        // The comparison is a template argument, so it has to be chosen per tree: the forest holds
        // trees of both kinds.
        const bool le = tree.le_only;
        const std::string what = "tree " + std::to_string(t) + " rows " + std::to_string(n) +
                                 " kind " + std::to_string(static_cast<int>(kind)) + " seed " +
                                 std::to_string(seed);
        std::vector<int32_t> got;
        std::vector<int32_t> got_few;
        if (le) {
          got = rows_walk<T, CompactCompare::LE, true, 8>(compact, root, rows, stride, n);
          got_few = rows_walk<T, CompactCompare::LE, true, 3>(compact, root, rows, stride, n);
        } else {
          got = rows_walk<T, CompactCompare::LT, true, 8>(compact, root, rows, stride, n);
          got_few = rows_walk<T, CompactCompare::LT, true, 3>(compact, root, rows, stride, n);
        }
        for (int r = 0; r < n; ++r) {
          const T* row = rows.data() + static_cast<size_t>(r) * stride;
          const int32_t want = le ? compact_leaf<T, CompactCompare::LE, true>(compact, root, row)
                                  : compact_leaf<T, CompactCompare::LT, true>(compact, root, row);
          // Record indices are compared, not values, since two different leaves may hold equal
          // values.
          ASSERT_EQ(got[r], want) << what << " row " << r;
          ASSERT_EQ(got_few[r], want) << what << " row " << r << " (3 lanes)";
          ASSERT_TRUE(same_contribution(compact, want, tree, row)) << what << " row " << r;
        }
        // Only the plain grid is free of NaN, which the walk without the missing-value test
        // requires.
        if (kind != Rows::kGrid) continue;
        // Without NaN in the rows the walk that skips the missing-value test gives the same.
        const std::vector<int32_t> clean =
            le ? rows_walk<T, CompactCompare::LE, false, 8>(compact, root, rows, stride, n)
               : rows_walk<T, CompactCompare::LT, false, 8>(compact, root, rows, stride, n);
        EXPECT_EQ(clean, got) << what;
      }
    }
  }
}

// Here the lanes carry different trees for the same row. Each tree's result must match walking
// that tree alone, and skipped trees must report nothing.
TYPED_TEST(CompactForestTest, OneRowWalkOfManyTreesMatchesEachTreeAlone) {
  using T = TypeParam;
  const unsigned seed = 616;
  std::mt19937 rng(seed);
  const int stride = 5;
  // Of 23 trees, 8 are skipped (1, 4, up to 22) and 15 are walked, more than eight lanes hold at
  // once. The last tree is a skipped one, so the walk also has to end on a skip.
  const auto model = deep_forest<T>(rng, 23, stride);
  const CompactForest<T>& compact = model.compact;
  const int n_trees = static_cast<int>(model.trees.size());
  for (int trial = 0; trial < 40; ++trial) {
    const std::vector<T> row = testing::random_rows<T>(rng, 1, stride, trial % 2 ? 0.3 : 0.0);
    // Every third tree skipped, as the one-row loop skips the trees it walks on their own arrays.
    std::vector<int32_t> got(static_cast<size_t>(n_trees), -1);
    // A root of -1 marks a tree to skip; 0 cannot serve for that, as it is a valid root.
    auto start = [&](int t) {
      return std::pair<int32_t, const T*>(t % 3 == 1 ? -1 : compact.trees[t].root, row.data());
    };
    // Neighbouring trees compare differently, so the comparison is read from each record's flag.
    // The callback files each leaf under its tree number, so the order in which trees finish does
    // not matter.
    walk_compact<T, CompactCompare::PER_RECORD, true, 8>(
        compact, n_trees, start, [&](int t, int32_t leaf) { got[t] = leaf; });
    for (int t = 0; t < n_trees; ++t) {
      const std::string what = "trial " + std::to_string(trial) + " tree " + std::to_string(t) +
                               " seed " + std::to_string(seed);
      if (t % 3 == 1) {
        EXPECT_EQ(got[t], -1) << what;
        continue;
      }
      const int32_t want = compact_leaf<T, CompactCompare::PER_RECORD, true>(
          compact, compact.trees[t].root, row.data());
      // This also catches a walked tree that was never reported: its entry would still be -1,
      // which is no record index.
      ASSERT_EQ(got[t], want) << what;
      ASSERT_TRUE(same_contribution(compact, want, model.trees[t], row.data())) << what;
    }
  }
}

}  // namespace
}  // namespace compact_forest_test
}  // namespace zyvo::rt::impl
