// Test helper: the tables of expected outputs under tests/reference/tables/, written by the
// reference generators (tests/reference/make_reference.py) from an independent library. A table is
// text: '#' comment lines (the model and the library versions), one "columns" line naming the
// columns, then one line of numbers per input row. Plain functions; no shared state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zyvo_reference {

struct ReferenceTable {
  std::vector<std::string> comments;  // without the leading '#'
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;

  // Indices of the columns named prefix + "0", prefix + "1", ... in that order, or of the single
  // column named `prefix` when there are none.
  std::vector<size_t> block(const std::string& prefix) const {
    std::vector<size_t> found;
    for (size_t k = 0;; ++k) {
      const size_t before = found.size();
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] == prefix + std::to_string(k)) found.push_back(c);
      }
      if (found.size() == before) break;
    }
    if (found.empty()) {
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] == prefix) found.push_back(c);
      }
    }
    return found;
  }
};

// The table tests/reference/tables/<name>.txt. Fails the test (and returns what was read) on a
// missing file or a malformed line.
inline ReferenceTable read_reference_table(const std::string& name) {
  ReferenceTable table;
  const std::string path =
      std::string(ZYVO_SOURCE_DIR) + "/tests/reference/tables/" + name + ".txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      table.comments.push_back(line.substr(1));
      continue;
    }
    std::istringstream words(line);
    std::string word;
    if (line.rfind("columns ", 0) == 0) {
      words >> word;
      while (words >> word) table.columns.push_back(word);
      continue;
    }
    std::vector<double> row;
    while (words >> word) {
      char* end = nullptr;
      row.push_back(std::strtod(word.c_str(), &end));
      EXPECT_EQ(*end, '\0') << path << ": not a number: " << word;
    }
    EXPECT_EQ(row.size(), table.columns.size()) << path << ": " << line;
    table.rows.push_back(std::move(row));
  }
  EXPECT_FALSE(table.rows.empty()) << path << " has no rows";
  return table;
}

}  // namespace zyvo_reference
