// One run of a graph node the way the executor gives it a batch: the input bound to "x" and the
// row count taken from it. Used by the model-node tests; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"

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

}  // namespace zyvo::rt::testing
