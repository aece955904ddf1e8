// One model's worker pool shared by concurrent one-row predictions, by predictions made from
// inside the pool's own tasks, and by a tree-parallel sum whose task fails.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/graph/thread_pool.h"
#include "runtime/models/tree/tree_builders.h"
#include "runtime/models/tree/tree_predict.h"

namespace zyvo::rt::impl {
namespace tree_pool_sharing_test {
namespace {

using testing::make_model;
using testing::prepared;

TreeEnsembleModel<float> large_sum_model(std::mt19937& rng, int n_trees) {
  testing::RandomTreeOptions options;
  options.ops = {SplitOp::LESS_THAN, SplitOp::NOT_EQUAL};
  std::vector<FlatTree<float>> trees;
  for (int t = 0; t < n_trees; ++t) trees.push_back(testing::random_tree<float>(rng, options));
  return prepared(make_model<float>(trees));
}

float predict_one(const TreeEnsembleModel<float>& model, const std::vector<float>& row,
                  ThreadPool* pool) {
  float out = -1;
  predict_impl(model, row.data(), 1, &out, nullptr, static_cast<int>(row.size()), pool);
  return out;
}

TEST(TreePoolSharingTest, ConcurrentAndNestedOneRowPredictionsAgree) {
  std::mt19937 rng(31);
  const auto model = large_sum_model(rng, 300);
  ThreadPool pool(4);
  ASSERT_EQ(choose_tree_strategy(model, 1, false, &pool), TreeStrategy::TREE_PARALLEL_SUM);
  std::vector<std::vector<float>> rows;
  std::vector<float> expected;
  for (int i = 0; i < 16; ++i) {
    rows.push_back(testing::random_rows<float>(rng, 1, 6, i % 4 == 0 ? 0.3 : 0.0));
    expected.push_back(predict_one(model, rows.back(), &pool));
  }
  // Callers that find the pool busy run the same chunks themselves: identical sums.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 200; ++i) {
        const int k = (i + c) % 16;
        if (predict_one(model, rows[k], &pool) != expected[k]) ++mismatches;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);

  // A one-row prediction made from inside one of the pool's own tasks must not wait on the pool.
  std::vector<float> nested(16, 0.0f);
  pool.parallel_for(16, [&](int k) { nested[k] = predict_one(model, rows[k], &pool); });
  EXPECT_EQ(nested, expected);
}

TEST(TreePoolSharingTest, AFailingChunkReachesTheCaller) {
  std::mt19937 rng(32);
  auto trees = large_sum_model(rng, 240).trees;
  trees[200] = testing::TreeBuilder()
                   .branch(0, 0, 1, 2)
                   .leaf(1)
                   .leaf(2)
                   .complex(0, testing::less_than_pred(7, 0))
                   .build<float>();
  const auto model = prepared(make_model<float>(trees));
  ThreadPool pool(3);
  ValueStore store;  // holds no "f7"
  const std::vector<float> row(6, 0.0f);
  for (int attempt = 0; attempt < 2; ++attempt) {
    float out = 0;
    try {
      predict_impl(model, row.data(), 1, &out, &store, 6, &pool);
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "zyvo: graph value 'f7' not found");
    }
  }
  // The pool keeps working afterwards.
  const auto healthy = large_sum_model(rng, 220);
  EXPECT_EQ(predict_one(healthy, row, &pool), predict_one(healthy, row, &pool));
}

}  // namespace
}  // namespace tree_pool_sharing_test
}  // namespace zyvo::rt::impl
