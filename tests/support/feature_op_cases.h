// Test support for the feature operators: typed matrices, parameters stored the way a run sees
// them, one call of a "zyvo.feature" operator, and tolerance checks in the path's precision.
// Used by the feature-operator tests only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/ops/op_graph.h"

namespace zyvo::rt::impl::testing {

template <typename T>
constexpr DataType kPathType = std::is_same_v<T, float> ? DataType::FLOAT32 : DataType::FLOAT64;

// A rows x cols tensor of T's element type (FLOAT32 or FLOAT64) holding `values` rounded to T.
template <typename T>
Tensor matrix_of(int rows, int cols, const std::vector<double>& values) {
  std::vector<T> typed(values.begin(), values.end());
  return raw_tensor<T>(kPathType<T>, rows, cols, typed);
}

// Stores `values` as the value `attr` under the name "p_" + attr in T's element type and points
// the attribute of that name at it, as a model's constant or an earlier result would be.
template <typename T>
void add_parameter(ValueStore& store, Attrs& attrs, const std::string& attr, int rows, int cols,
                   const std::vector<double>& values) {
  store.values["p_" + attr] = matrix_of<T>(rows, cols, values);
  attrs[attr] = tensor_attr("p_" + attr);
}

inline Status run_feature(ValueStore& store, int n, const std::string& op,
                          std::vector<std::string> inputs, Attrs attrs = {},
                          std::string output = "y") {
  return run_op(store, n, "zyvo.feature", op, std::move(inputs), {std::move(output)},
                std::move(attrs));
}

// Relative tolerance of one path: a few units in the last place of T.
template <typename T>
constexpr double kPathTolerance = std::is_same_v<T, float> ? 4e-7 : 1e-15;

// Element-wise comparison within `tolerance` relative to max(1, |expected|); NaN matches NaN.
inline void expect_near_elements(const Tensor& t, const std::vector<double>& expected,
                                 double tolerance, const std::string& label) {
  const std::vector<double> actual = elements_of(t);
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << label << " element " << i << ": " << actual[i];
      continue;
    }
    const double scale = std::fabs(expected[i]) > 1 ? std::fabs(expected[i]) : 1.0;
    EXPECT_NEAR(actual[i], expected[i], tolerance * scale) << label << " element " << i;
  }
}

}  // namespace zyvo::rt::impl::testing
