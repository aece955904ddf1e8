/*
 * Checks which flat trees is_batch_stump accepts, and that the vector walk over an accepted tree
 * adds the right leaf to each row. Both tests run once for float and once for double. The walk
 * test builds a one-split tree, fills random rows, plants a threshold value and a NaN, then runs
 * the vector and the scalar walk from equal accumulators. The scalar result is also compared with
 * a sum worked out in the test, so an error common to both walks shows up.
 */
#include "runtime/models/tree/stump_walk.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace stump_walk_test {
namespace {

using testing::TreeBuilder;

template <typename T>
class StumpWalkTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StumpWalkTest, Precisions);

TYPED_TEST(StumpWalkTest, OnlyTrueStumpsQualify) {
  using T = TypeParam;
  struct Case {
    const char* name;
    FlatTree<T> tree;
    bool stump;
  };
  FlatTree<T> wide = TreeBuilder(2)
                         .branch(0, 0.5, 1, 2)
                         .vector_leaf({1, 2})
                         .vector_leaf({3, 4})
                         .template build<T>();
  // The accepted and the rejected trees all have three nodes, so the node count alone cannot tell
  // them apart.
  const std::vector<Case> cases = {
      {"lt stump", testing::stump<T>(0, 0.5, 1, 2), true},
      {"lt stump, NaN to the first leaf",
       TreeBuilder().branch(1, 0, 1, 2, SplitOp::LESS_THAN, 1).leaf(1).leaf(2).template build<T>(),
       true},
      {"children swapped", TreeBuilder().branch(0, 0, 2, 1).leaf(1).leaf(2).template build<T>(),
       true},
      {"le stump", testing::stump<T>(0, 0.5, 1, 2, SplitOp::LESS_OR_EQUAL), false},
      {"two values per leaf", wide, false},
      {"leaf root with two spare nodes", TreeBuilder().leaf(1).leaf(2).leaf(3).template build<T>(),
       false},
      // Both condition outcomes reach leaf 1; a NaN reaches the branch at node 2.
      {"default child is a branch",
       TreeBuilder()
           .branch(0, 0, 1, 1, SplitOp::LESS_THAN, 2)
           .leaf(1)
           .branch(0, 1, 1, 1)
           .template build<T>(),
       false},
      {"chain of two splits",
       TreeBuilder().branch(0, 0, 1, 2).branch(0, 1, 2, 2).leaf(3).template build<T>(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_batch_stump(c.tree), c.stump) << c.name;
}

// The vector walk and the scalar reference over every tail length and both load forms
// (contiguous for stride 1, gathered otherwise); they must agree bit for bit.
TYPED_TEST(StumpWalkTest, MatchesTheScalarReference) {
  using T = TypeParam;
  const unsigned seed = 17;
  std::mt19937 rng(seed);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  for (int stride : {1, 2, 7, 50}) {
    // The split reads the last column: with stride 7 that is column 6, and row 2 has its value at
    // index 2 * 7 + 6 = 20.
    const int feature = stride - 1;
    for (int default_child : {1, 2}) {
      const FlatTree<T> tree = TreeBuilder()
                                   .branch(feature, 0.25, 1, 2, SplitOp::LESS_THAN, default_child)
                                   .leaf(0.1)
                                   .leaf(-3.3)
                                   .template build<T>();
      ASSERT_TRUE(is_batch_stump(tree));
      for (int rows = 0; rows <= 21; ++rows) {
        std::vector<T> X = testing::random_rows<T>(rng, rows, stride, 0.2);
        if (rows > 0)
          X[static_cast<size_t>(rows - 1) * stride + feature] = T(0.25);  // x == threshold
        // Needs more than 3 rows so that row 2 is not the last one; with exactly 3 the NaN would
        // overwrite the threshold value set just above.
        if (rows > 3) X[static_cast<size_t>(2) * stride + feature] = nan;
        std::vector<T> start(rows);
        // Varied starting values reveal a walk that overwrites the accumulator instead of adding
        // to it.
        for (T& v : start) v = static_cast<T>(std::uniform_real_distribution<double>(-5, 5)(rng));
        std::vector<T> vector_acc = start;
        std::vector<T> scalar_acc = start;
        traverse_batch_stump(tree, X.data(), rows, stride, vector_acc.data());
        traverse_batch_stump_scalar(tree, X.data(), rows, stride, scalar_acc.data());
        for (int r = 0; r < rows; ++r) {
          ASSERT_EQ(vector_acc[r], scalar_acc[r])
              << "stride " << stride << " rows " << rows << " row " << r << " default "
              << default_child << " seed " << seed;
          const T x = X[static_cast<size_t>(r) * stride + feature];
          // NaN < 0.25 is false, so NaN needs its own test: it gives 0.1 with default child 1 and
          // -3.3 with default child 2. The leaves are narrowed to T before the addition, as the
          // builder stores them; adding a double 0.1 to a float could round differently.
          const T want = x < T(0.25) ? T(0.1) : (x != x && default_child == 1 ? T(0.1) : T(-3.3));
          ASSERT_EQ(scalar_acc[r], start[r] + want) << "row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace stump_walk_test
}  // namespace zyvo::rt::impl
