// Test support: builds attributes and tensors and runs one operator node over a value store, the
// way a graph run does. Used by the operator tests only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_node.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl::testing {

using Attrs = std::unordered_map<std::string, AttrVal>;

// The attribute builders set the kind together with the one matching field. Operators choose by
// kind, so a number given as INT is not interchangeable with the same number as FLOAT.
inline AttrVal int_attr(int64_t i) {
  AttrVal a;
  a.kind = AttrKind::INT;
  a.i = i;
  return a;
}
inline AttrVal float_attr(double f) {
  AttrVal a;
  a.kind = AttrKind::FLOAT;
  a.f = f;
  return a;
}
inline AttrVal string_attr(std::string s) {
  AttrVal a;
  a.kind = AttrKind::STRING;
  a.s = std::move(s);
  return a;
}
inline AttrVal bool_attr(bool b) {
  AttrVal a;
  a.kind = AttrKind::BOOL;
  a.b = b;
  return a;
}
// Not a substitute for floats_attr: the weighted vote, for example, treats INTS weights as if each
// were 1.
inline AttrVal ints_attr(std::vector<int64_t> ints) {
  AttrVal a;
  a.kind = AttrKind::INTS;
  a.ints = std::move(ints);
  return a;
}
inline AttrVal floats_attr(std::vector<double> floats) {
  AttrVal a;
  a.kind = AttrKind::FLOATS;
  a.floats = std::move(floats);
  return a;
}
// Holds just a tensor's name. The operator looks it up when it runs, so the tensor must be in the
// store or its constants by then.
inline AttrVal tensor_attr(std::string name) {
  AttrVal a;
  a.kind = AttrKind::TENSOR_REF;
  a.tensor_ref = std::move(name);
  return a;
}

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::raw_tensor;
using ::zyvo::rt::testing::string_tensor;

// NaN-aware comparison of element lists.
inline void expect_elements(const Tensor& t, const std::vector<double>& expected,
                            const std::string& label) {
  const std::vector<double> actual = elements_of(t);
  // A size mismatch leaves only this helper; the calling test continues with its next statement.
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correct result.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << label << " element " << i;
    } else {
      // Exact equality, without a tolerance. Results that carry rounding need a near comparison
      // instead.
      EXPECT_EQ(actual[i], expected[i]) << label << " element " << i;
    }
  }
}

// Runs domain/op as an operator node over `store` with `n` rows.
inline Status run_op(ValueStore& store, int n, const std::string& domain, const std::string& op,
                     std::vector<std::string> inputs, std::vector<std::string> outputs,
                     Attrs attrs = {}) {
  // Done on each call, before the node is built, so a test needs no setup of its own and the order
  // of tests does not matter.
  register_builtin_operators();
  OperatorNode node(domain, op, std::move(attrs));
  node.inputs = std::move(inputs);
  node.outputs = std::move(outputs);
  node.name = op;
  // Refusals come back as a Status, while exceptions from the operator or the store pass through
  // to the test.
  return node.execute(store, n);
}

inline Status run_core(ValueStore& store, int n, const std::string& op,
                       std::vector<std::string> inputs, std::vector<std::string> outputs,
                       Attrs attrs = {}) {
  return run_op(store, n, "zyvo.core", op, std::move(inputs), std::move(outputs), std::move(attrs));
}

}  // namespace zyvo::rt::impl::testing
