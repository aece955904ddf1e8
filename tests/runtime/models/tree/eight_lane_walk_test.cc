#include "runtime/models/tree/eight_lane_walk.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace eight_lane_walk_test {
namespace {

// The vector walk and its scalar reference on random simple trees of every depth up to 12, with
// NaN values, both comparison modes and several strides: bit for bit.
TEST(EightLaneWalkTest, MatchesTheScalarReference) {
  const unsigned seed = 8;
  std::mt19937 rng(seed);
  for (int depth = 0; depth <= 12; ++depth) {
    for (bool le : {false, true}) {
      testing::RandomTreeOptions options;
      options.max_depth = depth;
      options.ops = {le ? SplitOp::LESS_OR_EQUAL : SplitOp::LESS_THAN};
      options.default_first = 0.5;
      options.n_features = 5;
      const FlatTree<float> tree = testing::random_tree<float>(rng, options);
      for (int stride : {5, 6, 64}) {
        for (int groups : {1, 2, 3}) {
          const int rows = 8 * groups;
          const std::vector<float> X = testing::random_rows<float>(rng, rows, stride, 0.15);
          std::vector<float> vector_out(rows);
          for (float& v : vector_out) v = std::uniform_real_distribution<float>(-1, 1)(rng);
          std::vector<float> scalar_out = vector_out;
          eight_lane_walk(tree, X.data(), stride, le, groups, vector_out.data());
          eight_lane_walk_scalar(tree, X.data(), stride, le, groups, scalar_out.data());
          EXPECT_EQ(vector_out, scalar_out) << "depth " << depth << " le " << le << " stride "
                                            << stride << " groups " << groups << " seed " << seed;
        }
      }
    }
  }
}

// A lane that is still on a branch node after the step cap finishes its walk and adds its own
// leaf's value, never the value stored at the branch node where the cap stopped it.
TEST(EightLaneWalkTest, LanesDeeperThanTheStepCapReachTheirLeaves) {
  constexpr int kFeatures = 3;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (int depth : {kEightLaneStepCap - 1, kEightLaneStepCap, kEightLaneStepCap + 1, 70}) {
    FlatTree<float> tree = testing::chain_tree(depth, kFeatures).build<float>();
    // Values at the branch nodes, which a walk must never add.
    for (int node = 0; node < tree.num_nodes; ++node) {
      if (!tree.is_leaf(node)) tree.leaf_value[node] = 1000.0f + node;
    }
    // Row r: value 0.5 - (r mod 8) / 4 everywhere. At the first of the last four links
    // (threshold 0) rows with x >= 0 leave for its leaf, the others run on to the end of the
    // chain; rows 5 and 13 are all NaN, which follows every link to the end. Rows 8-15 form a
    // second group, walked beside the first; rows 16-23 a third, walked alone.
    constexpr int kRows = 24;
    std::vector<float> X(kRows * kFeatures);
    for (int r = 0; r < kRows; ++r) {
      for (int f = 0; f < kFeatures; ++f)
        X[r * kFeatures + f] = r % 8 == 5 && r < 16 ? kNaN : 0.5f - 0.25f * (r % 8);
    }
    std::vector<float> out(kRows, 0.0f);
    eight_lane_walk(tree, X.data(), kFeatures, false, kRows / 8, out.data());
    for (int r = 0; r < kRows; ++r) {
      const float x = X[r * kFeatures];
      // Link depth-4's leaf holds depth-4+1; the end of the chain -7.
      const float want = x < 0.0f || x != x ? -7.0f : static_cast<float>(depth - 3);
      EXPECT_EQ(out[r], want) << "depth " << depth << " row " << r;
    }
  }
}

}  // namespace
}  // namespace eight_lane_walk_test
}  // namespace zyvo::rt::impl
