/*
 * Tests how decision trees route a row, with float and double as the value type. A hand-written
 * table pins down the result of a single split, and further tests walk small trees to check
 * missing values, a root that is a leaf, and predicates read from a value store. Random trees are
 * then compared with a plain reference walk, both as built and after preparation. The forest test
 * reuses that reference walk to build the expected sums. Walks report node indices, so the order
 * in which nodes are added to a builder decides the expected numbers.
 */
#include "runtime/models/tree/tree_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace tree_walk_test {
namespace {

using testing::kSecondChild;
using testing::TreeBuilder;

template <typename T>
class TreeWalkTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeWalkTest, Precisions);

// Held as a double in the case tables and cast to T at use, which keeps it NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Checks the bare comparison, before any default child has a say. NaN therefore fails the ordered
// tests and EQUAL but satisfies NOT_EQUAL.
TYPED_TEST(TreeWalkTest, EvalSplitFollowsEachComparison) {
  using T = TypeParam;
  struct Case {
    SplitOp op;
    double threshold;
    std::vector<int32_t> categories;
    double x;
    bool holds;
  };
  const std::vector<Case> cases = {
      {SplitOp::LESS_THAN, 1.5, {}, 1.0, true},
      {SplitOp::LESS_THAN, 1.5, {}, 1.5, false},
      {SplitOp::LESS_THAN, 1.5, {}, kNaN, false},
      {SplitOp::LESS_OR_EQUAL, 1.5, {}, 1.5, true},
      {SplitOp::LESS_OR_EQUAL, 1.5, {}, 1.6, false},
      {SplitOp::GREATER_THAN, 1.5, {}, 1.5, false},
      {SplitOp::GREATER_THAN, 1.5, {}, 1.6, true},
      {SplitOp::GREATER_OR_EQUAL, 1.5, {}, 1.5, true},
      {SplitOp::GREATER_OR_EQUAL, 1.5, {}, 1.4, false},
      {SplitOp::GREATER_OR_EQUAL, 1.5, {}, kNaN, false},
      {SplitOp::EQUAL, 2.0, {}, 2.0, true},
      {SplitOp::EQUAL, 2.0, {}, kNaN, false},
      {SplitOp::NOT_EQUAL, 2.0, {}, 2.0, false},
      {SplitOp::NOT_EQUAL, 2.0, {}, 3.0, true},
      {SplitOp::NOT_EQUAL, 2.0, {}, kNaN, true},
      {SplitOp::IS_MISSING, 0.0, {}, kNaN, true},
      {SplitOp::IS_MISSING, 0.0, {}, 0.0, false},
      // Category codes truncate toward zero.
      {SplitOp::IN_SET, 0.0, {1, 2}, 2.9, true},
      {SplitOp::IN_SET, 0.0, {-2}, -2.9, true},
      {SplitOp::IN_SET, 0.0, {1, 3}, -0.5, false},
      {SplitOp::IN_SET, 0.0, {}, 0.0, false},
      {SplitOp::IN_SET, 0.0, {0}, kNaN, false},
      // NaN and values beyond 32 bits become INT32_MIN.
      {SplitOp::IN_SET, 0.0, {INT32_MIN}, kNaN, true},
      {SplitOp::IN_SET, 0.0, {INT32_MIN}, 3e9, true},
      {SplitOp::IN_SET, 0.0, {INT32_MIN}, -3e9, true},
      {SplitOp::NOT_IN_SET, 0.0, {}, 5.0, true},
      {SplitOp::NOT_IN_SET, 0.0, {4, 5}, 5.5, false},
      {SplitOp::NOT_IN_SET, 0.0, {0}, kNaN, true},
  };
  for (const Case& c : cases) {
    // The split under test is node 1, behind a filler node 0 with other data, so reading the wrong
    // node's data shows up. For LESS_THAN with x 1.0, node 1's threshold 1.5 gives true, while
    // node 0's 0.0 would give false.
    TreeBuilder builder;
    if (c.op == SplitOp::IN_SET || c.op == SplitOp::NOT_IN_SET) {
      // A leading list for another node, so the offset is not 0.
      builder.category_branch(0, {99, 98}, 1, 2, c.op);
      builder.category_branch(0, c.categories, 3, 4, c.op);
    } else {
      builder.branch(0, 0.0, 1, 2, c.op).branch(0, c.threshold, 3, 4, c.op);
    }
    // The three leaves become nodes 2, 3 and 4, the child indices named by the two branches above.
    const FlatTree<T> tree = builder.leaf(0).leaf(0).leaf(0).build<T>();
    EXPECT_EQ(eval_split(tree, 1, static_cast<T>(c.x)), c.holds)
        << "op " << static_cast<int>(c.op) << " x " << c.x;
  }
}

// With NaN checking on, a NaN goes to the default child whatever the comparison says: NOT_EQUAL
// holds for NaN, yet with default child 2 the walk ends at node 2. Other values ignore the default
// child.
TYPED_TEST(TreeWalkTest, SingleRowRoutingOfMissingValues) {
  using T = TypeParam;
  struct Case {
    SplitOp op;
    int default_child;  // 1 or 2
    double x;
    bool check_nan;
    // Index of the node reached, not the value 10 or 20 stored in it.
    int leaf;
  };
  const std::vector<Case> cases = {
      {SplitOp::LESS_THAN, 1, kNaN, true, 1},     {SplitOp::LESS_THAN, 2, kNaN, true, 2},
      {SplitOp::IS_MISSING, 2, kNaN, true, 2},  // NaN follows the default child, not the test
      {SplitOp::IS_MISSING, 1, 0.5, true, 2},     {SplitOp::IS_MISSING, 1, 0.5, false, 2},
      {SplitOp::NOT_EQUAL, 2, kNaN, true, 2},     {SplitOp::NOT_EQUAL, 1, 3.0, true, 1},
      {SplitOp::LESS_OR_EQUAL, 2, 1.0, false, 1}, {SplitOp::GREATER_THAN, 1, 1.0, false, 2},
      {SplitOp::IN_SET, 2, kNaN, true, 2},
  };
  for (const Case& c : cases) {
    TreeBuilder builder;
    if (c.op == SplitOp::IN_SET) {
      builder.category_branch(0, {1}, 1, 2, c.op, c.default_child);
    } else {
      // The threshold 1.0 equals x in the two unchecked cases, so equality decides: LESS_OR_EQUAL
      // holds and reaches node 1, GREATER_THAN fails and reaches node 2, each time against the
      // default child.
      builder.branch(0, 1.0, 1, 2, c.op, c.default_child);
    }
    FlatTree<T> tree = builder.leaf(10).leaf(20).build<T>();
    const T row[1] = {static_cast<T>(c.x)};
    EXPECT_EQ(traverse_single(tree, row, c.check_nan, nullptr), c.leaf)
        << "op " << static_cast<int>(c.op) << " x " << c.x;
    // The array-of-structs walk (no NaN checking) agrees where it applies.
    auto model = testing::prepared(testing::make_model<T>({tree}));
    if (!c.check_nan && !model.trees[0].aos.empty()) {
      EXPECT_EQ(traverse_single(model.trees[0], row, false, nullptr), c.leaf);
    }
  }
}

// The root has no split to evaluate, so the walk must stop at index 0 with NaN checking on or off.
TYPED_TEST(TreeWalkTest, OneNodeTreeIsLeafZero) {
  using T = TypeParam;
  const FlatTree<T> tree = TreeBuilder().leaf(3).build<T>();
  const T row[1] = {0};
  EXPECT_EQ(traverse_single(tree, row, true, nullptr), 0);
  EXPECT_EQ(traverse_single(tree, row, false, nullptr), 0);
}

TYPED_TEST(TreeWalkTest, ComplexPredicatesDecideWithAStore) {
  using T = TypeParam;
  // Root: f1 < 0 by predicate, else the comparison x0 < 5. Node 2: predicate on a missing value.
  const FlatTree<T> tree = TreeBuilder()
                               .branch(0, 5.0, 1, 2)
                               .leaf(10)
                               .branch(0, 5.0, 3, 4)
                               .leaf(30)
                               .leaf(40)
                               .complex(0, testing::less_than_pred(1, 0.0))
                               .complex(2, testing::less_than_pred(9, 0.0))
                               .build<T>();
  ASSERT_TRUE(tree.has_complex);
  const T row[2] = {1, 0};  // the comparison alone would take the first child
  ValueStore store;
  store.values["f1"] = Tensor(1, 1, -1.0f);
  EXPECT_EQ(traverse_single(tree, row, false, &store), 1);
  // The predicate fails: the second child, whose predicate names a value the store lacks.
  store.values["f1"] = Tensor(1, 1, 2.0f);
  try {
    // The row's x0 is 1, and 1 < 5 would end at leaf 1 without touching node 2. Reaching the
    // lookup of f9 thus proves that the failed predicate, 2 < 0, overrode the comparison at the
    // root.
    traverse_single(tree, row, false, &store);
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zyvo: graph value 'f9' not found");
  }
  // Without a store every node is judged by its own comparison.
  EXPECT_EQ(traverse_single(tree, row, false, nullptr), 1);
  // The store still holds f1 = 2, but it is not passed in, so 1 < 5 leads to node 1 again.
  EXPECT_EQ(traverse_single(tree, row, true, nullptr), 1);
}

// Walks from node 0 until a negative split_feature marks a leaf, and returns that leaf's index.
// The row must have a value for each feature the path reads.
template <typename T>
int reference_leaf(const FlatTree<T>& tree, const T* row) {
  int node = 0;
  while (tree.split_feature[node] >= 0) {
    const T x = row[tree.split_feature[node]];
    // True only for NaN. It is tested before the condition because the default child, not the
    // operator, must decide for a missing value.
    if (x != x) {
      node = tree.default_child[node];
    } else {
      node = testing::reference_condition(tree, node, x) ? tree.first_child[node]
                                                         : tree.second_child[node];
    }
  }
  return node;
}

// Compares leaf indices between the raw tree and its prepared form, so preparation must also keep
// the node numbering.
TYPED_TEST(TreeWalkTest, EveryWalkFormReachesTheReferenceLeaf) {
  using T = TypeParam;
  const unsigned seed = 20240611;
  // One generator feeds all shapes in turn, so adding or reordering shapes changes the trees and
  // rows drawn after that point.
  std::mt19937 rng(seed);
  struct Shape {
    const char* name;
    std::vector<SplitOp> ops;
    bool uniform;
    int max_depth;
  };
  const std::vector<Shape> shapes = {
      {"lt uniform", {SplitOp::LESS_THAN}, true, 3},
      {"le uniform", {SplitOp::LESS_OR_EQUAL}, true, 8},
      {"le deep uniform", {SplitOp::LESS_OR_EQUAL}, true, 10},
      {"lt ragged", {SplitOp::LESS_THAN}, false, 9},
      {"all ops",
       {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL, SplitOp::GREATER_THAN,
        SplitOp::GREATER_OR_EQUAL, SplitOp::EQUAL, SplitOp::NOT_EQUAL, SplitOp::IN_SET,
        SplitOp::NOT_IN_SET, SplitOp::IS_MISSING},
       false,
       7},
  };
  for (const Shape& shape : shapes) {
    for (int trial = 0; trial < 6; ++trial) {
      testing::RandomTreeOptions options;
      options.ops = shape.ops;
      options.uniform = shape.uniform;
      options.max_depth = shape.max_depth;
      options.default_first = 0.3;
      const FlatTree<T> raw = testing::random_tree<T>(rng, options);
      const auto model = testing::prepared(testing::make_model<T>({raw}));
      const FlatTree<T>& walked = model.trees[0];
      // A root that is itself a leaf has no depth to compare, so it skips this check.
      if (shape.uniform && walked.split_feature[0] >= 0) {
        ASSERT_EQ(walked.uniform_depth, shape.max_depth) << shape.name;
      }
      for (double nan_rate : {0.0, 0.25}) {
        const std::vector<T> rows = testing::random_rows<T>(rng, 40, options.n_features, nan_rate);
        for (int r = 0; r < 40; ++r) {
          const T* row = rows.data() + r * options.n_features;
          const int expected = reference_leaf(raw, row);
          EXPECT_EQ(traverse_single(raw, row, true, nullptr), expected)
              << shape.name << " seed " << seed;
          EXPECT_EQ(traverse_single(walked, row, true, nullptr), expected) << shape.name;
          // Without NaN checking a NaN would follow the comparison: LESS_THAN fails and takes the
          // second child, while the reference takes the default one. The two need only agree on
          // rows drawn with a NaN rate of 0.
          if (nan_rate == 0.0) {
            EXPECT_EQ(traverse_single(raw, row, false, nullptr), expected) << shape.name;
            EXPECT_EQ(traverse_single(walked, row, false, nullptr), expected) << shape.name;
          }
        }
      }
    }
  }
}

TYPED_TEST(TreeWalkTest, ForestWalkAddsEveryTreeInOrder) {
  using T = TypeParam;
  std::mt19937 rng(7);
  for (SplitOp op : {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL}) {
    // 11 trees: one group of eight, then three walked one by one; ragged depths, shared columns.
    std::vector<FlatTree<T>> trees;
    testing::RandomTreeOptions options;
    options.ops = {op};
    for (int t = 0; t < 11; ++t) {
      // The depth limits run 1 to 6 and then repeat, so the group of eight mixes 1, 2, 3, 4, 5, 6,
      // 1, 2 and the last three trees get 3, 4, 5.
      options.max_depth = 1 + t % 6;
      trees.push_back(testing::random_tree<T>(rng, options));
    }
    testing::ModelOptions model_options;
    // Output column for each tree, in tree order. Column 2 receives trees 2 and 5 from the group
    // of eight and then 8, 9 and 10, so its sum spans both ways of walking.
    model_options.tree_group = {0, 1, 2, 0, 1, 2, 0, 1, 2, 2, 2};
    model_options.n_outputs = 3;
    const auto model = testing::prepared(testing::make_model<T>(trees, model_options));
    ASSERT_TRUE(model.forest.built);
    ASSERT_EQ(model.forest.le_only, op == SplitOp::LESS_OR_EQUAL);
    const std::vector<T> rows = testing::random_rows<T>(rng, 30, options.n_features, 0.0);
    for (int r = 0; r < 30; ++r) {
      const T* row = rows.data() + r * options.n_features;
      // Nonzero starting values show that the walk adds to the output instead of overwriting it.
      T out[3] = {T(0.5), T(-1), T(2)};
      T expected[3] = {T(0.5), T(-1), T(2)};
      // Floating-point sums depend on their order, so the leaves are added in tree order on top of
      // the same starting values. That is what allows the exact comparison below.
      for (size_t t = 0; t < trees.size(); ++t) {
        expected[model_options.tree_group[t]] += trees[t].leaf_value[reference_leaf(trees[t], row)];
      }
      // The template flag is fixed at compile time and has to match the comparison the forest was
      // built with.
      if (model.forest.le_only) {
        traverse_forest_n1<T, true>(model.forest, row, out);
      } else {
        traverse_forest_n1<T, false>(model.forest, row, out);
      }
      for (int j = 0; j < 3; ++j) EXPECT_EQ(out[j], expected[j]) << "row " << r << " column " << j;
    }
  }
}

}  // namespace
}  // namespace tree_walk_test
}  // namespace zyvo::rt::impl
