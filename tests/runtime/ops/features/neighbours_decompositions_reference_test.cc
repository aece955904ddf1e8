// The decompositions and nearest-neighbour operators against scikit-learn's fitted estimators: the
// cases of tests/reference/tables/neighbours_decompositions.txt (written by
// tests/reference/make_reference.py), run through the registry in single precision.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/feature_reference_cases.h"

namespace zyvo::rt::impl {
namespace neighbours_decompositions_reference_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

TEST(NeighboursDecompositionsReference, AgreeWithScikitLearn) {
  // Single precision throughout (the imputer's double distances aside), against double-precision
  // references.
  const double tolerance = 2e-5;
  const std::vector<FeatureReferenceCase> cases =
      read_feature_reference_cases("neighbours_decompositions");
  ASSERT_FALSE(cases.empty()) << "reference table missing";
  for (const FeatureReferenceCase& c : cases) {
    ValueStore store;
    Attrs attrs = c.attrs;
    for (const auto& [key, m] : c.params)
      add_parameter<float>(store, attrs, key, m.rows, m.cols, m.values);
    store.values["x"] = matrix_of<double>(c.x.rows, c.x.cols, c.x.values);
    const bool knn = c.op == "KNN";
    const Status s = run_op(store, c.x.rows, knn ? "zyvo.ml" : "zyvo.feature", c.op, {"x"},
                            {"y", "probabilities"}, attrs);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.rows, c.expected.rows) << c.name;
    EXPECT_EQ(y.cols, c.expected.cols) << c.name;
    expect_near_elements(y, c.expected.values, tolerance, c.name);
    if (c.probabilities.rows > 0) {
      expect_near_elements(store.values.at("probabilities"), c.probabilities.values, tolerance,
                           c.name + " probabilities");
    }
  }
}

}  // namespace
}  // namespace neighbours_decompositions_reference_test
}  // namespace zyvo::rt::impl
