/*
 * Compares the batch walks of a single tree with the row-by-row reference predictor, then pins
 * down small cases by hand. Random trees of several shapes go through walk_tree_batch once per
 * leaf column, and through traverse_batch_accum when they have no complex predicates. The value
 * store matters only to complex predicates, which look up their column there by name, while plain
 * splits read the row matrix. The last test shows that such a predicate is evaluated only if a row
 * gets to its node.
 */
#include "runtime/models/tree/tree_batch_walk.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace tree_batch_walk_test {
namespace {

using testing::TreeBuilder;

template <typename T>
class TreeBatchWalkTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeBatchWalkTest, Precisions);

TYPED_TEST(TreeBatchWalkTest, AgreesWithTheReferenceOnRandomTrees) {
  using T = TypeParam;
  const unsigned seed = 99;
  // One generator feeds all shapes and strides in turn, so adding or reordering a shape changes
  // the trees and rows of those after it.
  std::mt19937 rng(seed);
  struct Shape {
    const char* name;
    std::vector<SplitOp> ops;
    double complex_probability;
    int leaf_width;
  };
  const std::vector<Shape> shapes = {
      {"lt", {SplitOp::LESS_THAN}, 0.0, 1},
      {"stump-like lt", {SplitOp::LESS_THAN}, 0.0, 1},
      {"all ops",
       {SplitOp::LESS_THAN, SplitOp::LESS_OR_EQUAL, SplitOp::GREATER_THAN,
        SplitOp::GREATER_OR_EQUAL, SplitOp::EQUAL, SplitOp::NOT_EQUAL, SplitOp::IN_SET,
        SplitOp::NOT_IN_SET, SplitOp::IS_MISSING},
       0.0,
       1},
      {"complex", {SplitOp::LESS_THAN, SplitOp::GREATER_OR_EQUAL}, 0.4, 1},
      {"wide", {SplitOp::LESS_OR_EQUAL, SplitOp::NOT_EQUAL}, 0.2, 3},
  };
  const int features = 6;
  for (const Shape& shape : shapes) {
    // The wider stride leaves three columns that no split reads, which exposes a walk that steps
    // by the feature count instead of the stride.
    for (int stride : {features, features + 3}) {
      testing::RandomTreeOptions options;
      options.ops = shape.ops;
      // The name also selects the depth. It is compared as a std::string because comparing two
      // char pointers would compare addresses. At depth 1 the tree is a root with two leaves,
      // since random_tree never makes the root a leaf here.
      options.max_depth = shape.name == std::string("stump-like lt") ? 1 : 6;
      options.n_features = features;
      options.complex_probability = shape.complex_probability;
      options.leaf_width = shape.leaf_width;
      options.default_first = 0.5;
      const FlatTree<T> tree = testing::random_tree<T>(rng, options);
      // 57 is odd, so a walk that takes rows in groups of 2, 4, 8 or 16 has a remainder to handle.
      const int rows = 57;
      const std::vector<T> X = testing::random_rows<T>(rng, rows, stride, 0.2);
      ValueStore store;
      testing::put_columns(store, X, rows, stride);
      // The reference writes leaf_width values into each output row, so n_outputs must be at least
      // that wide or it would write past the row.
      const auto model = testing::make_model<T>({tree}, {.n_outputs = shape.leaf_width});
      const std::vector<T> expected = testing::reference_predict(model, X, rows, stride, &store);
      for (int k = 0; k < shape.leaf_width; ++k) {
        // Starting at 1 tells adding from overwriting. The random leaves are multiples of 1/8 or
        // 1/4 and small, so the sum is exact in float too and can be compared with EXPECT_EQ.
        std::vector<T> acc(rows, T(1));
        walk_tree_batch(tree, X.data(), rows, stride, &store, acc.data(), k);
        for (int r = 0; r < rows; ++r) {
          EXPECT_EQ(acc[r], T(1) + expected[r * shape.leaf_width + k])
              << shape.name << " stride " << stride << " row " << r << " k " << k << " seed "
              << seed;
        }
      }
      // This walk takes no store, so it has nothing to evaluate complex predicates against.
      if (!tree.has_complex) {
        std::vector<T> acc(rows, T(0));
        traverse_batch_accum(tree, X.data(), rows, stride, acc.data(), 0);
        for (int r = 0; r < rows; ++r)
          EXPECT_EQ(acc[r], expected[r * shape.leaf_width]) << shape.name;
      }
    }
  }
}

TYPED_TEST(TreeBatchWalkTest, EdgeCases) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // A LESS_THAN stump sending NaN to its first child.
  const FlatTree<T> stump = TreeBuilder()
                                .branch(0, 0.5, 1, 2, SplitOp::LESS_THAN, 1)
                                .leaf(10)
                                .leaf(20)
                                .template build<T>();
  const std::vector<T> X = {0.2, nan, 0.9};
  std::vector<T> acc(3, T(0));
  walk_tree_batch(stump, X.data(), 3, 1, nullptr, acc.data(), 0);
  EXPECT_EQ(acc, (std::vector<T>{10, 10, 20}));
  // The walks add to what the accumulator holds.
  walk_tree_batch(stump, X.data(), 3, 1, nullptr, acc.data(), 0);
  EXPECT_EQ(acc, (std::vector<T>{20, 20, 40}));

  // A root leaf: every row gets its value; zero rows: nothing is touched.
  const FlatTree<T> leaf = TreeBuilder().leaf(7).template build<T>();
  std::vector<T> two(2, T(1));
  walk_tree_batch(leaf, X.data(), 2, 1, nullptr, two.data(), 0);
  EXPECT_EQ(two, (std::vector<T>{8, 8}));
  walk_tree_batch(stump, X.data(), 0, 1, nullptr, two.data(), 0);
  EXPECT_EQ(two, (std::vector<T>{8, 8}));

  // Leaf column k = 2 of a width-3 tree.
  const FlatTree<T> wide = TreeBuilder(3)
                               .branch(0, 0.5, 1, 2)
                               .vector_leaf({1, 2, 3})
                               .vector_leaf({4, 5, 6})
                               .template build<T>();
  std::vector<T> third(3, T(0));
  // This tree keeps the builder's default, so NaN goes to the second child: 0.2 picks 3, while NaN
  // and 0.9 pick 6.
  walk_tree_batch(wide, X.data(), 3, 1, nullptr, third.data(), 2);
  EXPECT_EQ(third, (std::vector<T>{3, 6, 6}));
}

TYPED_TEST(TreeBatchWalkTest, ComplexPredicatesAreEvaluatedOnlyWhereRowsArrive) {
  using T = TypeParam;
  // Node 2 asks for a graph value that no store holds: it fails exactly when a row reaches it.
  const FlatTree<T> tree = TreeBuilder()
                               .branch(0, 0.0, 1, 2)
                               .leaf(1)
                               .branch(0, 5.0, 3, 4)
                               .leaf(3)
                               .leaf(4)
                               .complex(2, testing::less_than_pred(9, 0.0))
                               .template build<T>();
  ValueStore store;
  // The store stays empty, so the walk below can succeed only if node 2's predicate is left alone;
  // -1, -2 and -3 are all below 0 and end in leaf 1.
  std::vector<T> acc(3, T(0));
  const std::vector<T> left_only = {-1, -2, -3};
  walk_tree_batch(tree, left_only.data(), 3, 1, &store, acc.data(), 0);
  EXPECT_EQ(acc, (std::vector<T>{1, 1, 1}));
  // Zero rows evaluate nothing.
  walk_tree_batch(tree, left_only.data(), 0, 1, &store, acc.data(), 0);
  // The 2 in row 1 is not below 0, so this row alone arrives at node 2.
  const std::vector<T> one_right = {-1, 2, -3};
  try {
    walk_tree_batch(tree, one_right.data(), 3, 1, &store, acc.data(), 0);
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    // less_than_pred(9, ...) builds the column name f9. The accumulator is not checked after the
    // exception, so the test promises nothing about its contents then.
    EXPECT_STREQ(e.what(), "zyvo: graph value 'f9' not found");
  }
}

}  // namespace
}  // namespace tree_batch_walk_test
}  // namespace zyvo::rt::impl
