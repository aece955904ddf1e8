// Isolation-forest scores: the path sum, the normaliser, left and right moves (NaN right), walks
// that leave the tree, and the load-time refusal of cycles and ragged arrays.
#include "runtime/models/anomaly/isolation_forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "anomaly_test_util.h"

namespace isolation_forest_test {
namespace {

using zyvo::rt::impl::IsolationTree;
using zyvo::rt::impl::make_isolation_forest_node;

// Builds small trees by hand, passes them to make_isolation_forest_node and checks either the
// score of a one-column row or the error thrown while building. Expected scores have the form
// -2^(-mean / normaliser), where the mean is taken over what each tree's walk adds. Most tests
// start from the same three-node tree and alter its links or arrays.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Root splits column 0 at 0.5 into leaves 1 (left) and 2 (right) of the given values.
IsolationTree stump(double left, double right, int left_child = 1) {
  IsolationTree tree;
  tree.is_leaf = {0, 1, 1};
  tree.split_feature = {0, -1, -1};
  tree.threshold = {0.5, 0, 0};
  // The root owns the pool slice that starts at offset 0 and holds 2 entries, left child first.
  // Passing another left_child, such as -1 or 7, makes only the left move leave the tree.
  tree.children = {left_child, 2};
  tree.children_offset = {0, -1, -1};
  tree.children_count = {2, 0, 0};
  tree.leaf_value = {0, left, right};
  return tree;
}

IsolationTree leaf(double value) {
  IsolationTree tree;
  tree.is_leaf = {1};
  tree.split_feature = {-1};
  tree.threshold = {0};
  tree.children_offset = {-1};
  tree.children_count = {0};
  tree.leaf_value = {value};
  return tree;
}

// Twice the harmonic number of m - 1, approximated by the logarithm plus Euler's constant, less
// 2(m - 1)/m. c_of(8) is about 3.296, so a root leaf of 3 scores about -0.532. Don't use it for m
// = 2: it gives about 0.154 there, while the cases expect a normaliser of 1.
double c_of(double m) {
  return 2.0 * (std::log(m - 1.0) + 0.5772156649015329) - 2.0 * (m - 1.0) / m;
}

TEST(IsolationForestTest, ScoresFollowThePathsAndTheNormaliser) {
  struct Case {
    std::string what;
    std::vector<IsolationTree> trees;
    long max_samples;
    double x;
    double score;
  };
  // With a left child of -1 the first tree adds 0 but still counts in the mean: (0 + 2) / 2 = 1,
  // so the score is -0.5. In the last case (1 + 3) / 2 = 2 gives -0.25.
  const Case cases[] = {
      {"max_samples 2 normalises by 1", {leaf(1.0)}, 2, 0.0, -0.5},
      {"max_samples 1 scores 0", {leaf(1.0)}, 1, 0.0, 0.0},
      {"no trees score 0", {}, 256, 0.0, 0.0},
      {"root leaf adds its value", {leaf(3.0)}, 8, 9.0, -std::exp2(-3.0 / c_of(8))},
      {"at the threshold goes left", {stump(1.0, 4.0)}, 2, 0.5, -std::exp2(-1.0)},
      {"above the threshold goes right", {stump(1.0, 4.0)}, 2, 0.6, -std::exp2(-4.0)},
      {"NaN goes right", {stump(1.0, 4.0)}, 2, kNaN, -std::exp2(-4.0)},
      {"left child -1 adds nothing", {stump(1.0, 4.0, -1), leaf(2.0)}, 2, 0.0, -std::exp2(-1.0)},
      {"a child past the tree adds nothing", {stump(1.0, 4.0, 7)}, 2, 0.0, -1.0},
      {"mean over trees", {stump(1.0, 4.0), leaf(3.0)}, 2, 0.0, -std::exp2(-2.0)},
  };
  for (const Case& c : cases) {
    const auto node = make_isolation_forest_node(c.trees, c.max_samples, 0.0, {});
    const double row[] = {c.x};
    EXPECT_DOUBLE_EQ(record_of(node).score_one(row), c.score) << c.what;
  }
}

TEST(IsolationForestTest, LinksOutsideThePoolStopTheWalkAtTheNode) {
  IsolationTree tree = stump(1.0, 4.0);
  // A value on the branching root shows where the walk ended: stopping there gives -2^-5, while
  // following the left link would give -2^-1.
  tree.leaf_value[0] = 5.0;
  struct Case {
    int count, offset;
  };
  // In turn: too few children for a left and right move, a slice starting before the pool, and a
  // slice whose second entry lies past the pool's two.
  for (const Case& c : {Case{1, 0}, Case{2, -1}, Case{2, 1}}) {
    IsolationTree t = tree;
    t.children_count[0] = c.count;
    t.children_offset[0] = c.offset;
    const auto node = make_isolation_forest_node({t}, 2, 0.0, {});
    const double row[] = {0.0};
    EXPECT_DOUBLE_EQ(record_of(node).score_one(row), -std::exp2(-5.0)) << c.count << c.offset;
  }
}

TEST(IsolationForestTest, RefusesCyclesAndRaggedArraysButNotSharedChildren) {
  IsolationTree shared = stump(1.0, 4.0);
  shared.children = {2, 2};  // both ways reach node 2: no cycle
  EXPECT_NO_THROW(make_isolation_forest_node({shared}, 2, 0.0, {}));

  IsolationTree deep = stump(1.0, 4.0);  // node 1 branches back to the root
  deep.is_leaf[1] = 0;
  // Entries 0 and 1 belong to the root, 2 and 3 to node 1, whose right link to 0 closes the path
  // 0, 1, 0.
  deep.children = {1, 2, 2, 0};
  deep.children_offset[1] = 2;
  deep.children_count[1] = 2;
  IsolationTree self = stump(1.0, 4.0);
  self.children = {0, 2};
  IsolationTree ragged = stump(1.0, 4.0);
  ragged.leaf_value.pop_back();
  struct Case {
    IsolationTree tree;
    std::string message;
  };
  const Case cases[] = {
      {deep, "zyvo: anomaly detector: isolation tree 1 links node 0 back into its own path"},
      {self, "zyvo: anomaly detector: isolation tree 1 links node 0 back into its own path"},
      {ragged, "zyvo: anomaly detector: isolation tree 1 has per-node arrays of different lengths"},
  };
  for (const Case& c : cases) {
    try {
      // The valid leaf comes first so that the faulty tree has index 1, which proves that the
      // message names the right tree, counting from 0.
      make_isolation_forest_node({leaf(1.0), c.tree}, 2, 0.0, {});
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace isolation_forest_test
