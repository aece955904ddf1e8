// One run of a graph node the way the executor gives it a batch: the input bound to "x" and the
// row count taken from it; and the check that a batch gives every row of every output the bits
// the row gets alone. Used by the model-node tests; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "support/kernel_twins.h"

namespace zyvo::rt::testing {

// Runs `node` over a store holding only `x` as "x" and returns the store; a failed run is a test
// failure carrying the node's message.
template <typename Node>
::zyvo::rt::impl::ValueStore run_node(const Node& node, Tensor x) {
  ::zyvo::rt::impl::ValueStore store;
  const int rows = x.rows;
  store.values["x"] = std::move(x);
  const auto status = node.execute(store, rows);
  EXPECT_TRUE(status.ok()) << status.message();
  return store;
}

// A FLOAT32 rows x cols input of values uniform in [lo, hi), every 17th an edge value in turn
// (NaN, infinities, zeros, denormals, the extremes; see edge_values).
inline Tensor float_rows_with_edges(int rows, int cols, unsigned seed, double lo, double hi) {
  std::mt19937 rng(seed);
  return Tensor::from_floats(
      rows, cols, values_with_edges<float>(static_cast<size_t>(rows) * cols, rng, lo, hi, 17));
}

// Runs `node` over the FLOAT32 batch `x` bound to "x", then over each row of it alone: every output
// of the batch has the type and width the lone rows get, and row r of it holds the bits row r
// gets alone (any NaN matches any NaN). For the paths that score a batch a block of rows at a
// time: a block's rows must land where they belong, whatever the block's size and offset.
template <typename Node>
void expect_batch_rows_equal_lone_rows(const Node& node, const Tensor& x, const std::string& what) {
  const ::zyvo::rt::impl::ValueStore batch = run_node(node, x);
  for (int r = 0; r < x.rows; ++r) {
    std::vector<float> row(static_cast<size_t>(x.cols));
    for (int c = 0; c < x.cols; ++c) row[c] = static_cast<float>(x.get(r, c));
    const ::zyvo::rt::impl::ValueStore one = run_node(node, Tensor::from_floats(1, x.cols, row));
    for (const std::string& name : node.outputs) {
      const Tensor& all = batch.values.at(name);
      const Tensor& alone = one.values.at(name);
      ASSERT_EQ(all.dtype, alone.dtype) << what << " output " << name;
      ASSERT_EQ(all.rows, x.rows) << what << " output " << name;
      ASSERT_EQ(all.cols, alone.cols) << what << " output " << name;
      for (int c = 0; c < all.cols; ++c) {
        ASSERT_TRUE(same_bits_or_nan(all.get(r, c), alone.get(0, c)))
            << what << " output " << name << " row " << r << " column " << c << ": "
            << all.get(r, c) << " in the batch, " << alone.get(0, c) << " alone";
      }
    }
  }
}

}  // namespace zyvo::rt::testing
