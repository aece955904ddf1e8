/*
 * Builds small trees by hand and checks what the engine derives from them before any prediction:
 * flags and depths per tree, the choice between records per tree and one merged forest, the
 * forest's node layout, and the conversion of a double model to float. TreeBuilder numbers nodes
 * in the order they are added, and the child arguments of a branch use those numbers. The built
 * trees are gathered by make_model and, where the derived layouts matter, passed through prepared
 * before being inspected. The typed tests run in float and double; the narrowing test starts from
 * double.
 */
#include "runtime/models/tree/tree_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace tree_engine_test {
namespace {

using testing::complete_tree;
using testing::make_model;
using testing::prepared;
using testing::TreeBuilder;

template <typename T>
class TreeEngineTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeEngineTest, Precisions);

TYPED_TEST(TreeEngineTest, FlagsSummariseTheBranchNodes) {
  using T = TypeParam;
  struct Case {
    const char* name;
    TreeBuilder builder;
    bool lt_only, le_only, default_is_second, has_complex;
  };
  std::vector<Case> cases;
  // With no branch there is nothing to contradict a flag, so lt_only, le_only and
  // default_is_second all hold at once.
  cases.push_back({"single leaf", TreeBuilder().leaf(1), true, true, true, false});
  // Node 0 uses the builder's default comparison, LESS_THAN, and node 2 uses LESS_OR_EQUAL, so
  // each rules out one of the two flags. Neither branch names a default child, which then is the
  // second one.
  cases.push_back({"lt and le",
                   TreeBuilder()
                       .branch(0, 1, 1, 2)
                       .leaf(0)
                       .branch(0, 2, 3, 4, SplitOp::LESS_OR_EQUAL)
                       .leaf(0)
                       .leaf(0),
                   false, false, true, false});
  // The last branch argument names node 1, the first child, as the default, and that clears
  // default_is_second.
  cases.push_back({"default first",
                   TreeBuilder().branch(0, 1, 1, 2, SplitOp::LESS_THAN, 1).leaf(0).leaf(1), true,
                   false, false, false});
  // The only non-LESS_THAN branch carries a predicate: still neither LT-only nor LE-only.
  cases.push_back({"complex on the odd node",
                   TreeBuilder()
                       .branch(0, 1, 1, 2)
                       .leaf(0)
                       .branch(0, 2, 3, 4, SplitOp::EQUAL)
                       .leaf(0)
                       .leaf(0)
                       .complex(2, testing::less_than_pred(0, 0)),
                   false, false, true, true});
  // A predicate keyed to a leaf or to no node sets has_complex and nothing else.
  cases.push_back(
      {"complex on a leaf",
       TreeBuilder().branch(0, 1, 1, 2).leaf(0).leaf(0).complex(1, testing::less_than_pred(0, 0)),
       true, false, true, true});
  // The tree has only nodes 0 to 2, so has_complex cannot depend on finding the node a predicate
  // is keyed to.
  cases.push_back(
      {"complex on no node",
       TreeBuilder().branch(0, 1, 1, 2).leaf(0).leaf(0).complex(17, testing::less_than_pred(0, 0)),
       true, false, true, true});
  for (const Case& c : cases) {
    // The cases hold builders rather than trees, so one table serves both precisions.
    const FlatTree<T> tree = c.builder.template build<T>();
    EXPECT_EQ(tree.lt_only, c.lt_only) << c.name;
    EXPECT_EQ(tree.le_only, c.le_only) << c.name;
    EXPECT_EQ(tree.default_is_second, c.default_is_second) << c.name;
    EXPECT_EQ(tree.has_complex, c.has_complex) << c.name;
  }
}

TYPED_TEST(TreeEngineTest, DepthDetection) {
  using T = TypeParam;
  struct Case {
    const char* name;
    TreeBuilder builder;
    // 0 stands both for a single leaf and for leaves at differing depths; max tells the two apart.
    int uniform;
    int max;
  };
  std::vector<Case> cases;
  cases.push_back({"single leaf", TreeBuilder().leaf(1), 0, 0});
  cases.push_back({"stump", TreeBuilder().branch(0, 1, 1, 2).leaf(0).leaf(1), 1, 1});
  // Leaves at depths 2 and 3.
  cases.push_back({"ragged",
                   TreeBuilder()
                       .branch(0, 0, 1, 2)
                       .branch(0, 0, 3, 4)
                       .branch(0, 0, 5, 6)
                       .leaf(0)
                       .leaf(0)
                       .leaf(0)
                       .branch(0, 0, 7, 8)
                       .leaf(0)
                       .leaf(0),
                   0, 3});
  cases.push_back({"complete depth 10", complete_tree(10), 10, 10});
  // Each level's two links go to the same node: 2^40 root-to-leaf paths over 41 nodes.
  TreeBuilder shared;
  // Node i sends both links to node i + 1, and the leaf added after the loop becomes node 40. A
  // detector that followed every path separately would not finish in practical time.
  for (int i = 0; i < 40; ++i) shared.branch(0, i, i + 1, i + 1);
  shared.leaf(1);
  cases.push_back({"shared subtrees", shared, 40, 40});
  for (const Case& c : cases) {
    const FlatTree<T> tree = c.builder.template build<T>();
    EXPECT_EQ(detect_uniform_depth(tree), c.uniform) << c.name;
    EXPECT_EQ(detect_max_depth(tree), c.max) << c.name;
  }
  // An empty tree has no node 0 to start from, so both detectors must answer 0 without reading
  // one.
  EXPECT_EQ(detect_uniform_depth(FlatTree<T>{}), 0);
  EXPECT_EQ(detect_max_depth(FlatTree<T>{}), 0);
}

// In these cases a forest is built when there is at least one branch, all trees agree on the
// comparison, no tree has a predicate and each leaf holds one value. Otherwise no forest exists
// and trees without predicates get records of their own.
TYPED_TEST(TreeEngineTest, ArrayOfStructsAndForestEligibility) {
  using T = TypeParam;
  const FlatTree<T> lt = complete_tree(2).template build<T>();
  const FlatTree<T> le = complete_tree(3, SplitOp::LESS_OR_EQUAL).template build<T>();
  const FlatTree<T> leaf = TreeBuilder().leaf(4).template build<T>();
  const FlatTree<T> complex = TreeBuilder()
                                  .branch(0, 1, 1, 2)
                                  .leaf(0)
                                  .leaf(1)
                                  .complex(0, testing::less_than_pred(0, 0))
                                  .template build<T>();
  // Leaves of two values need a model with two outputs, which is why the loop below sets n_outputs
  // to 2 for each case.
  const FlatTree<T> wide =
      TreeBuilder(2).branch(0, 1, 1, 2).vector_leaf({1, 2}).vector_leaf({3, 4}).template build<T>();
  struct Case {
    const char* name;
    std::vector<FlatTree<T>> trees;
    bool forest;
    // This and uniform_depth are indexed by tree number, so both must be as long as trees.
    std::vector<bool> has_aos;
    std::vector<int> uniform_depth;
  };
  // The complex tree reports uniform depth 0 although both its leaves lie at depth 1. In the
  // forest cases the trees keep their uniform depth but have no records of their own.
  const std::vector<Case> cases = {
      {"no trees", {}, false, {}, {}},
      {"all single leaves", {leaf, leaf}, false, {true, true}, {0, 0}},
      {"lt and le trees", {lt, le}, false, {true, true}, {2, 3}},
      {"complex tree", {lt, complex}, false, {true, false}, {2, 0}},
      {"wide lt tree", {wide}, false, {true}, {1}},
      {"lt forest", {lt, leaf, lt}, true, {false, false, false}, {2, 0, 2}},
      {"le forest", {le, le}, true, {false, false}, {3, 3}},
  };
  for (const Case& c : cases) {
    const auto model = prepared(make_model<T>(c.trees, {.n_outputs = 2}));
    EXPECT_EQ(model.forest.built, c.forest) << c.name;
    for (size_t t = 0; t < c.trees.size(); ++t) {
      EXPECT_EQ(!model.trees[t].aos.empty(), c.has_aos[t]) << c.name << " tree " << t;
      EXPECT_EQ(model.trees[t].uniform_depth, c.uniform_depth[t]) << c.name << " tree " << t;
      if (!model.trees[t].aos.empty()) {
        EXPECT_EQ(model.trees[t].aos.size(), static_cast<size_t>(model.trees[t].num_nodes));
      }
    }
  }
}

TYPED_TEST(TreeEngineTest, ForestLayout) {
  using T = TypeParam;
  // This tree is used first and last, which shows that equal trees are appended again and not
  // shared.
  const FlatTree<T> small =
      TreeBuilder().branch(0, 1.5, 1, 2).leaf(10).leaf(20).template build<T>();
  const FlatTree<T> big = TreeBuilder()
                              .branch(1, 2.5, 1, 2)
                              .leaf(30)
                              .branch(0, 3.5, 3, 4)
                              .leaf(40)
                              .leaf(50)
                              .template build<T>();
  // tree_group names a column for tree 0 only; the expected out_index puts the two trees without
  // an entry in column 0.
  const auto model =
      prepared(make_model<T>({small, big, small}, {.tree_group = {2}, .n_outputs = 3}));
  const auto& forest = model.forest;
  ASSERT_TRUE(forest.built);
  EXPECT_FALSE(forest.le_only);
  // The largest depth over the trees, whose depths are 1, 2 and 1.
  EXPECT_EQ(forest.max_depth, 2);
  // Each root is the number of nodes before it: 0, then 3, then 3 + 5 = 8. The last tree's 3 nodes
  // bring the total to 11.
  EXPECT_EQ(forest.roots, (std::vector<int32_t>{0, 3, 8}));
  EXPECT_EQ(forest.out_index, (std::vector<int32_t>{2, 0, 0}));
  ASSERT_EQ(forest.nodes.size(), 11u);
  // Tree 1's root {feature 1, 2.5, children 1 and 2 rebased by 3}; its leaf at node 1 points to
  // itself.
  EXPECT_EQ(forest.nodes[3].feature, 1);
  EXPECT_EQ(forest.nodes[3].threshold, T(2.5));
  EXPECT_EQ(forest.nodes[3].left, 4);
  EXPECT_EQ(forest.nodes[3].right, 5);
  // A negative feature marks a leaf, and its threshold field then carries the leaf's value.
  EXPECT_LT(forest.nodes[4].feature, 0);
  EXPECT_EQ(forest.nodes[4].threshold, T(30));
  // With self links, a walk that takes more steps than this leaf's depth stays on it.
  EXPECT_EQ(forest.nodes[4].left, 4);
  EXPECT_EQ(forest.nodes[4].right, 4);
  // Node 2 of the second tree had children 3 and 4. Adding the tree's root, 3, and not the node's
  // own position gives 6 and 7.
  EXPECT_EQ(forest.nodes[5].left, 6);
  EXPECT_EQ(forest.nodes[5].right, 7);
  // The last tree's node 2 lands at 8 + 2 = 10.
  EXPECT_EQ(forest.nodes[10].threshold, T(20));
}

TEST(TreeNarrowingTest, ValuesRoundAndPredicatesAreShared) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PredPtr pred = testing::less_than_pred(0, 0);
  // The numbers cover the hard cases of going to float: NaN, magnitudes beyond its range with
  // either sign, and fractions that have to be rounded.
  FlatTree<double> tree = TreeBuilder()
                              .branch(0, nan, 1, 2)
                              .leaf(0.1)
                              .branch(0, 1e300, 3, 4, SplitOp::LESS_OR_EQUAL)
                              .leaf(-1e300)
                              .leaf(1.0 / 3.0)
                              .complex(2, pred)
                              .build<double>();
  auto model = make_model<double>({tree}, {.aggregation = AggregationKind::WEIGHTED_SUM,
                                           .post_transform = PostTransform::PROBIT,
                                           .tree_weights = {0.1},
                                           .base_scores = {1e300, 0.2},
                                           .tree_group = {1},
                                           .n_outputs = 2});
  model.n_features = 4;
  const TreeEnsembleModel<float> narrow = narrow_tree_ensemble_model(model);
  const FlatTree<float>& t = narrow.trees[0];
  // NaN compares unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(t.threshold[0]));
  // 1e300 is beyond the largest float, about 3.4e38. As a threshold, infinity still lies above
  // every finite input.
  EXPECT_EQ(t.threshold[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(t.leaf_value[3], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(t.leaf_value[4], static_cast<float>(1.0 / 3.0));
  // Comparing addresses proves that both models hold the same predicate object and not an equal
  // copy.
  EXPECT_EQ(t.complex_predicates.at(2).get(), pred.get());
  EXPECT_EQ(t.lt_only, tree.lt_only);
  EXPECT_EQ(t.le_only, tree.le_only);
  EXPECT_TRUE(t.has_complex);
  EXPECT_EQ(t.split_op, tree.split_op);
  EXPECT_EQ(t.second_child, tree.second_child);
  EXPECT_EQ(narrow.base_scores, (std::vector<float>{std::numeric_limits<float>::infinity(), 0.2f}));
  EXPECT_EQ(narrow.tree_weights, (std::vector<float>{0.1f}));
  EXPECT_EQ(narrow.aggregation, AggregationKind::WEIGHTED_SUM);
  EXPECT_EQ(narrow.post_transform, PostTransform::PROBIT);
  EXPECT_EQ(narrow.tree_group, model.tree_group);
  EXPECT_EQ(narrow.n_outputs, 2);
  EXPECT_EQ(narrow.n_features, 4);
  EXPECT_EQ(narrow.n_trees, 1);
  // The source was never passed through prepared, and narrowing does not build a forest by itself.
  EXPECT_FALSE(narrow.forest.built);
}

}  // namespace
}  // namespace tree_engine_test
}  // namespace zyvo::rt::impl
