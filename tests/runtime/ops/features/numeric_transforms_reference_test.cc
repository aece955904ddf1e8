// The numeric feature transforms against scikit-learn's fitted transformers: the cases of
// tests/reference/tables/numeric_transforms.txt (written by tests/reference/make_reference.py),
// run through the registry on both paths.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"

namespace zyvo::rt::impl {
namespace {

using namespace ::zyvo::rt::impl::testing;

struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> values;
};

struct ReferenceCase {
  std::string name;
  std::string op;
  Attrs attrs;
  std::vector<std::pair<std::string, Matrix>> params;
  Matrix x;
  Matrix expected;
};

Matrix read_matrix(std::istringstream& in) {
  Matrix m;
  in >> m.rows >> m.cols;
  m.values.resize(static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols));
  for (double& v : m.values) in >> v;
  return m;
}

std::vector<ReferenceCase> read_cases() {
  std::ifstream file(std::string(ZYVO_SOURCE_DIR) +
                     "/tests/reference/tables/numeric_transforms.txt");
  std::vector<ReferenceCase> cases;
  std::string line;
  ReferenceCase current;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "case") {
      current = ReferenceCase();
      in >> current.name >> current.op;
    } else if (tag == "attr") {
      std::string key, kind, value;
      in >> key >> kind >> value;
      if (kind == "s") current.attrs[key] = string_attr(value);
      if (kind == "i") current.attrs[key] = int_attr(std::stoll(value));
      if (kind == "f") current.attrs[key] = float_attr(std::stod(value));
      if (kind == "b") current.attrs[key] = bool_attr(value == "1");
    } else if (tag == "param") {
      std::string key;
      in >> key;
      current.params.emplace_back(key, read_matrix(in));
    } else if (tag == "x") {
      current.x = read_matrix(in);
    } else if (tag == "expected") {
      current.expected = read_matrix(in);
    } else if (tag == "end") {
      cases.push_back(current);
    }
  }
  return cases;
}

template <typename T>
class NumericTransformsReferenceTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NumericTransformsReferenceTest, Precisions);

TYPED_TEST(NumericTransformsReferenceTest, AgreeWithScikitLearn) {
  using T = TypeParam;
  // Single precision loses digits through the powers and logarithms; double keeps all but the
  // last few.
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-9;
  const std::vector<ReferenceCase> cases = read_cases();
  ASSERT_FALSE(cases.empty()) << "reference table missing";
  for (const ReferenceCase& c : cases) {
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
}  // namespace zyvo::rt::impl
