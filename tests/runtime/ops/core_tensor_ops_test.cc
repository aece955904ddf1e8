// Rules the whole family of core tensor operators shares, run through the registry.
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/ops/op_graph.h"

namespace zyvo::rt::impl {
namespace core_tensor_ops_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

// Loops one run_core call over a table of operator names, so that a rule written once is checked
// against each entry. Two rules are covered that way: with no input names or no output names the
// run succeeds and leaves the store alone, and an unknown input name ends in a thrown error
// instead of a Status. The last test uses Concat alone to show that input lookup climbs through
// the enclosing store to the constants, while the result lands in the innermost store.
const char* const kCoreTensorOps[] = {"Identity",      "Concat",       "Gather",  "TakeSlots",
                                      "Clip",          "Cast",         "Reshape", "Split",
                                      "SparseToDense", "DenseToSparse"};

// Attributes that would make every operator do something if it ran.
Attrs busy_attrs() {
  return {{"indices", ints_attr({0})},
          {"sections", ints_attr({1})},
          {"new_shape", ints_attr({-1})},
          {"min", float_attr(0)}};
}

TEST(CoreTensorOps, WithoutInputOrOutputNamesDoNothing) {
  for (const char* op : kCoreTensorOps) {
    for (int missing = 0; missing < 2; ++missing) {
      ValueStore store;
      store.values["x"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
      const std::vector<std::string> inputs =
          missing == 0 ? std::vector<std::string>{} : std::vector<std::string>{"x"};
      const std::vector<std::string> outputs =
          missing == 1 ? std::vector<std::string>{} : std::vector<std::string>{"out"};
      const Status s = run_core(store, 2, op, inputs, outputs, busy_attrs());
      EXPECT_TRUE(s.ok()) << op << ": " << s.message();
      // Counting the entries catches a result stored under any name, which a lookup of "out" alone
      // would not.
      EXPECT_EQ(store.values.size(), 1u) << op;
      expect_elements(store.get("x"), {1, 2, 3, 4}, op);
    }
  }
}

TEST(CoreTensorOps, MissingInputThrowsTheStoreError) {
  for (const char* op : kCoreTensorOps) {
    ValueStore store;
    try {
      static_cast<void>(run_core(store, 1, op, {"absent"}, {"out"}, busy_attrs()));
      // Not fatal, so the loop still goes on to the remaining operators when one returns normally.
      ADD_FAILURE() << op << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "zyvo: graph value 'absent' not found") << op;
    }
    EXPECT_FALSE(store.has("out")) << op;
  }
}

TEST(CoreTensorOps, ReadInputsFromEnclosingStoresAndConstants) {
  ConstantMap constants;
  constants["k"] = std::make_shared<const Tensor>(Tensor::from_floats(1, 2, {5, 6}));
  ValueStore outer(&constants);
  outer.values["p"] = Tensor::from_floats(1, 1, {7});
  ValueStore inner(&outer);
  // inner holds neither name: p is found in outer, and k in the constants behind outer.
  ASSERT_TRUE(run_core(inner, 1, "Concat", {"p", "k"}, {"out"}).ok());
  expect_elements(inner.get("out"), {7, 5, 6}, "concat of parent value and constant");
  EXPECT_FALSE(outer.has("out"));
}

}  // namespace
}  // namespace core_tensor_ops_test
}  // namespace zyvo::rt::impl
