// Reads the feature-operator reference tables under tests/reference/tables/ (written by
// tests/reference/make_reference.py): one case per operator run. Used by the feature reference
// tests; plain functions.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ops/op_graph.h"

namespace zyvo::rt::impl::testing {

struct ReferenceMatrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> values;
};

// Lines "case NAME OP", "attr KEY s|i|f|b VALUE", "param KEY", "x", "expected" and
// "probabilities" (a matrix: ROWS COLS VALUES...), closed by "end".
struct FeatureReferenceCase {
  std::string name;
  std::string op;
  Attrs attrs;
  std::vector<std::pair<std::string, ReferenceMatrix>> params;
  ReferenceMatrix x;
  ReferenceMatrix expected;
  ReferenceMatrix probabilities;  // 0 x 0 when the case has none
};

inline ReferenceMatrix read_reference_matrix(std::istringstream& in) {
  ReferenceMatrix m;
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

// The cases of tests/reference/tables/<table>.txt; none when the file is missing.
inline std::vector<FeatureReferenceCase> read_feature_reference_cases(const std::string& table) {
  std::ifstream file(std::string(ZYVO_SOURCE_DIR) + "/tests/reference/tables/" + table + ".txt");
  std::vector<FeatureReferenceCase> cases;
  std::string line;
  FeatureReferenceCase current;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "case") {
      current = FeatureReferenceCase();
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
      current.params.emplace_back(key, read_reference_matrix(in));
    } else if (tag == "x") {
      current.x = read_reference_matrix(in);
    } else if (tag == "expected") {
      current.expected = read_reference_matrix(in);
    } else if (tag == "probabilities") {
      current.probabilities = read_reference_matrix(in);
    } else if (tag == "end") {
      cases.push_back(current);
    }
  }
  return cases;
}

}  // namespace zyvo::rt::impl::testing
