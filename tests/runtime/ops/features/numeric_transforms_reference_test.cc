// The numeric feature transforms against scikit-learn's fitted transformers: the cases of
// tests/reference/tables/numeric_transforms.txt (written by tests/reference/make_reference.py),
// run through the registry on both paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/feature_op_cases.h"
#include "support/feature_reference_cases.h"

namespace zyvo::rt::impl {
namespace numeric_transforms_reference_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

template <typename T>
class NumericTransformsReferenceTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NumericTransformsReferenceTest, Precisions);

TYPED_TEST(NumericTransformsReferenceTest, AgreeWithScikitLearn) {
  using T = TypeParam;
  // Single precision loses digits through the powers and logarithms; double keeps all but the
  // last few.
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-9;
  const std::vector<FeatureReferenceCase> cases =
      read_feature_reference_cases("numeric_transforms");
  ASSERT_FALSE(cases.empty()) << "reference table missing";
  for (const FeatureReferenceCase& c : cases) {
    ValueStore store;
    Attrs attrs = c.attrs;
    for (const auto& [key, m] : c.params)
      add_parameter<T>(store, attrs, key, m.rows, m.cols, m.values);
    store.values["x"] = matrix_of<T>(c.x.rows, c.x.cols, c.x.values);
    const Status s = run_feature(store, c.x.rows, c.op, {"x"}, attrs);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
    const Tensor& y = store.values.at("y");
    EXPECT_EQ(y.dtype, kPathType<T>) << c.name;
    EXPECT_EQ(y.rows, c.expected.rows) << c.name;
    EXPECT_EQ(y.cols, c.expected.cols) << c.name;
    expect_near_elements(y, c.expected.values, tolerance, c.name);
  }
}

}  // namespace
}  // namespace numeric_transforms_reference_test
}  // namespace zyvo::rt::impl
