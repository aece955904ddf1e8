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

namespace zyvo::rt::impl::testing {

using Attrs = std::unordered_map<std::string, AttrVal>;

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
inline AttrVal tensor_attr(std::string name) {
  AttrVal a;
  a.kind = AttrKind::TENSOR_REF;
  a.tensor_ref = std::move(name);
  return a;
}

template <typename T>
Tensor raw_tensor(DataType dtype, int rows, int cols, const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return Tensor::from_raw(dtype, rows, cols, std::move(bytes));
}

inline Tensor string_tensor(int rows, int cols, std::vector<std::string> strings) {
  Tensor t;
  t.dtype = DataType::STRING;
  t.rows = rows;
  t.cols = cols;
  t.extras = std::make_unique<Tensor::Extras>();
  t.extras->strings = std::move(strings);
  return t;
}

// All elements of a numeric tensor, row-major, as doubles (any layout).
inline std::vector<double> elements_of(const Tensor& t) {
  std::vector<double> out;
  for (int r = 0; r < t.rows; ++r)
    for (int c = 0; c < t.cols; ++c) out.push_back(t.get(r, c));
  return out;
}

// NaN-aware comparison of element lists.
inline void expect_elements(const Tensor& t, const std::vector<double>& expected,
                            const std::string& label) {
  const std::vector<double> actual = elements_of(t);
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << label << " element " << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << label << " element " << i;
    }
  }
}

// Runs domain/op as an operator node over `store` with `n` rows.
inline Status run_op(ValueStore& store, int n, const std::string& domain, const std::string& op,
                     std::vector<std::string> inputs, std::vector<std::string> outputs,
                     Attrs attrs = {}) {
  register_builtin_operators();
  OperatorNode node(domain, op, std::move(attrs));
  node.inputs = std::move(inputs);
  node.outputs = std::move(outputs);
  node.name = op;
  return node.execute(store, n);
}

inline Status run_core(ValueStore& store, int n, const std::string& op,
                       std::vector<std::string> inputs, std::vector<std::string> outputs,
                       Attrs attrs = {}) {
  return run_op(store, n, "zyvo.core", op, std::move(inputs), std::move(outputs), std::move(attrs));
}

}  // namespace zyvo::rt::impl::testing
