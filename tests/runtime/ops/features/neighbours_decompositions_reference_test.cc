// The decompositions and nearest-neighbour operators against scikit-learn's fitted estimators: the
// cases of tests/reference/tables/neighbours_decompositions.txt (written by
// tests/reference/make_reference.py), run through the registry in single precision.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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
  Matrix probabilities;  // 0 x 0 when the case has none
};

Matrix read_matrix(std::istringstream& in) {
  Matrix m;
  in >> m.rows >> m.cols;
  m.values.resize(static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols));
  // Read as words: a stream does not parse "nan" as a number.
  for (double& v : m.values) {
    std::string word;
    in >> word;
    v = std::stod(word);
  }
  return m;
}

std::vector<ReferenceCase> read_cases() {
  std::ifstream file(std::string(ZYVO_SOURCE_DIR) +
                     "/tests/reference/tables/neighbours_decompositions.txt");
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
    } else if (tag == "param") {
      std::string key;
      in >> key;
      current.params.emplace_back(key, read_matrix(in));
    } else if (tag == "x") {
      current.x = read_matrix(in);
    } else if (tag == "expected") {
      current.expected = read_matrix(in);
    } else if (tag == "probabilities") {
      current.probabilities = read_matrix(in);
    } else if (tag == "end") {
      cases.push_back(current);
    }
  }
  return cases;
}

TEST(NeighboursDecompositionsReference, AgreeWithScikitLearn) {
  // Single precision throughout (the imputer's double distances aside), against double-precision
  // references.
  const double tolerance = 2e-5;
  const std::vector<ReferenceCase> cases = read_cases();
  ASSERT_FALSE(cases.empty()) << "reference table missing";
  for (const ReferenceCase& c : cases) {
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
}  // namespace zyvo::rt::impl
