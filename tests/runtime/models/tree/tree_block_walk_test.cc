/*
 * Checks how many rows a block gets for a given stride, and that the two block walks add the right
 * leaves into their output. The walk cases run on prepared models with the perfect forest and
 * again without it, and with the missing-value flag on and off where the input permits. Both walks
 * add to the output buffer, so it is refilled before each call. A last model sends three trees to
 * chosen output columns.
 */
#include "runtime/models/tree/tree_block_walk.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace tree_block_walk_test {
namespace {

using testing::make_model;
using testing::prepared;
using testing::TreeBuilder;

template <typename T>
class TreeBlockWalkTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeBlockWalkTest, Precisions);

TEST(TreeBlockWalkTest, BlocksKeepTheirInputWithinTheBudget) {
  struct Case {
    int stride;
    int float_rows;
    int double_rows;
  };
  // At stride 48, 128 float rows and 64 double rows both take 24576 bytes. At stride 50, 128 float
  // rows would need 25600, and 120 are expected. Very wide rows still get 8 or 4 rows, whatever
  // their size. Strides of zero and below expect the full 128, and the largest int would overflow
  // if multiplied by the element size in 32 bits.
  const std::vector<Case> cases = {
      {-3, 128, 128}, {0, 128, 128},  {1, 128, 128},      {10, 128, 128},
      {48, 128, 64},  {50, 120, 60},  {100, 56, 28},      {200, 24, 12},
      {500, 8, 4},    {100000, 8, 4}, {2147483647, 8, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_rows<float>(c.stride), c.float_rows) << "stride " << c.stride;
    EXPECT_EQ(block_rows<double>(c.stride), c.double_rows) << "stride " << c.stride;
  }
}

// Both walks, with and without NaN in the input (forest and tree variants).
TYPED_TEST(TreeBlockWalkTest, EdgeCases) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // An LE stump whose NaN goes to the first child, though NaN <= t is false.
  const auto le_nan_first = [] {
    return TreeBuilder()
        .branch(0, 1.0, 1, 2, SplitOp::LESS_OR_EQUAL, 1)
        .leaf(10)
        .leaf(20)
        .template build<T>();
  };
  // Gives a when x <= t and b otherwise; NaN also goes to b, the builder's default.
  const auto le_stump = [](double t, double a, double b) {
    return TreeBuilder()
        .branch(0, t, 1, 2, SplitOp::LESS_OR_EQUAL)
        .leaf(a)
        .leaf(b)
        .template build<T>();
  };
  // The models have one output, so start and expected hold one value per row, and the size of
  // start sets the row count.
  struct Case {
    const char* name;
    TreeEnsembleModel<T> model;
    std::vector<T> X;  // one feature per row
    std::vector<T> start;
    std::vector<T> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no trees leaves the block unchanged",
                   prepared(make_model<T>({})),
                   {1, 2, 3},
                   {4, 5, 6},
                   {4, 5, 6}});
  // The threshold is 1: row 0 gets 3 because 1 <= 1, row 1 gets 4, and row 2 gets 3 on top of its
  // start of 1, which also makes 4.
  cases.push_back({"an LE stump at its threshold goes to the first child",
                   prepared(make_model<T>({le_stump(1, 3, 4)})),
                   {1, 1.5, 0.5},
                   {0, 0, 1},
                   {3, 4, 4}});
  cases.push_back({"NaN follows the default child in LE mode",
                   prepared(make_model<T>({le_nan_first()})),
                   {nan, 1, 2},
                   {0, 0, 0},
                   {10, 10, 20}});
  cases.push_back({"a single leaf adds to every row",
                   prepared(make_model<T>({TreeBuilder().leaf(2.5).template build<T>()})),
                   {0, nan},
                   {1, 1},
                   {3.5, 3.5}});
  // The perfect forest, and without it: with the missing-value flag set the trees' own arrays,
  // without it the forest.
  for (const Case& c : cases) {
    bool any_nan = false;
    for (T x : c.X) any_nan = any_nan || x != x;
    for (bool padded : {true, false}) {
      const TreeEnsembleModel<T> model =
          padded ? c.model : testing::without_perfect_forest(c.model);
      const std::string how = padded ? "" : " without the perfect forest";
      for (bool with_nan : {true, false}) {
        // A false flag tells the walk that the block holds no NaN, so inputs with one are run only
        // with the flag set. The reverse is allowed: a set flag without NaN must give the same
        // result.
        if (any_nan && !with_nan) continue;
        const int rows = static_cast<int>(c.start.size());
        std::vector<T> out = c.start;
        single_output_block_walk(model, c.X.data(), rows, out.data(), 1, with_nan);
        EXPECT_EQ(out, c.expected) << c.name << how << (with_nan ? ", NaN flag" : "");
        out = c.start;
        // With no tree_group list and one output, the grouped walk must match the single-output
        // walk.
        grouped_block_walk(model, c.X.data(), rows, out.data(), 1, with_nan);
        EXPECT_EQ(out, c.expected)
            << c.name << " (grouped)" << how << (with_nan ? ", NaN flag" : "");
      }
    }
  }

  // tree_group [2, 0]: tree 0 to column 2, tree 1 to column 0, tree 2 (beyond the list) to 0.
  const auto grouped =
      prepared(make_model<T>({le_stump(0, 1, 2), le_stump(0, 10, 20), le_stump(0, 100, 200)},
                             {.tree_group = {2, 0}, .n_outputs = 3}));
  for (bool padded : {true, false}) {
    const TreeEnsembleModel<T> model = padded ? grouped : testing::without_perfect_forest(grouped);
    for (bool with_nan : {false, true}) {
      const std::vector<T> X = {-1, 1};
      // Two rows of three columns. For x = -1 the trees give 1, 10 and 100: column 2 gets 1 and
      // column 0 gets 10 + 100 = 110. For x = 1 they give 2, 20 and 200, hence 220 and 2. No tree
      // feeds column 1, so it must stay 0.
      std::vector<T> out(6, T(0));
      grouped_block_walk(model, X.data(), 2, out.data(), 1, with_nan);
      EXPECT_EQ(out, (std::vector<T>{110, 0, 1, 220, 0, 2}))
          << (padded ? "perfect forest, " : "") << (with_nan ? "NaN flag" : "no NaN");
    }
  }
}

}  // namespace
}  // namespace tree_block_walk_test
}  // namespace zyvo::rt::impl
