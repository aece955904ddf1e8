// SVM and naive Bayes reference models (fitted by scikit-learn, their expected outputs computed
// independently by tests/reference/svm_naive_bayes_reference.py) loaded and predicted through the
// public model API: every fixture of the table, labels exactly, probabilities within the table's
// tolerance.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/reference_models.h"

namespace svm_naive_bayes_reference_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo_reference::load_reference_model;

// Values are stored row by row, so there are rows * cols of them. The name stays empty for an
// input, whose table line carries none.
struct Matrix {
  std::string name;
  int rows = 0;
  int cols = 0;
  std::vector<double> values;
};

// One fixture's share of the table: a "model" line opens it, and the "input" and "output" lines
// after it fill it in.
struct Entry {
  std::string fixture;
  double tolerance = 0;
  Matrix input;
  std::vector<Matrix> outputs;
};

// Reads the two counts, then exactly rows * cols numbers: "2 3" must be followed by six. Any
// leading word or name must already be taken from the line. On false, m may be partly filled;
// numbers beyond the count are ignored.
bool read_matrix(std::istringstream& line, Matrix& m) {
  if (!(line >> m.rows >> m.cols)) return false;
  m.values.resize(static_cast<size_t>(m.rows) * m.cols);
  for (double& v : m.values) {
    if (!(line >> v)) return false;
  }
  return true;
}

// The first word of a line decides how the rest is read. "input" and "output" lines go to the
// latest entry, so a "model" line has to come before them: back() on an empty vector is undefined.
// A file that can't be opened records a failure and yields no entries, which stops the test at its
// first assertion.
std::vector<Entry> read_table() {
  std::ifstream file(std::string(ZYVO_SOURCE_DIR) + "/tests/reference/tables/svm_naive_bayes.txt");
  EXPECT_TRUE(file) << "reference table missing";
  std::vector<Entry> entries;
  std::string text;
  while (std::getline(file, text)) {
    std::istringstream line(text);
    std::string word;
    if (!(line >> word) || word[0] == '#') continue;
    if (word == "model") {
      entries.emplace_back();
      line >> entries.back().fixture >> entries.back().tolerance;
    } else if (word == "input") {
      EXPECT_TRUE(read_matrix(line, entries.back().input)) << text.substr(0, 60);
    } else if (word == "output") {
      Matrix m;
      line >> m.name;
      EXPECT_TRUE(read_matrix(line, m)) << text.substr(0, 60);
      entries.back().outputs.push_back(std::move(m));
    }
  }
  return entries;
}

// Narrows the table's doubles to float, for the "_double" fixtures too.
Tensor float_input(const Matrix& m) {
  return Tensor::from_floats(m.rows, m.cols, std::vector<float>(m.values.begin(), m.values.end()));
}

TEST(SvmNaiveBayesReferenceTest, EveryReferenceModelMatchesItsTable) {
  const std::vector<Entry> entries = read_table();
  ASSERT_FALSE(entries.empty());
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.fixture);
    const auto model = load_reference_model(entry.fixture);
    ASSERT_NE(model, nullptr);
    TensorMap inputs;
    inputs["x"] = float_input(entry.input);
    auto result = model->predict(inputs, {});
    ASSERT_TRUE(result.ok()) << result.message();
    // Sets the element type expected of every output except the label.
    const bool is_double = entry.fixture.find("_double") != std::string::npos;
    for (const Matrix& want : entry.outputs) {
      SCOPED_TRACE(want.name);
      ASSERT_EQ(result.value().count(want.name), 1u);
      const Tensor& got = result.value().at(want.name);
      // A wrong shape ends the test here, before the loops below index the tensor by the table's
      // counts.
      ASSERT_EQ(got.rows, want.rows);
      ASSERT_EQ(got.cols, want.cols);
      const bool is_label = want.name == "label";
      if (is_label) {
        // SVM labels are INT64, naive Bayes labels the class index as FLOAT32.
        EXPECT_EQ(got.dtype,
                  entry.fixture.rfind("nb_", 0) == 0 ? DataType::FLOAT32 : DataType::INT64);
      } else {
        EXPECT_EQ(got.dtype, is_double ? DataType::FLOAT64 : DataType::FLOAT32);
      }
      for (int r = 0; r < want.rows; ++r) {
        for (int c = 0; c < want.cols; ++c) {
          // With 3 columns, row 2, column 1 is value 2 * 3 + 1 = 7.
          const double expected = want.values[static_cast<size_t>(r) * want.cols + c];
          if (is_label) {
            EXPECT_EQ(got.get(r, c), expected) << "row " << r;
          } else {
            EXPECT_NEAR(got.get(r, c), expected, entry.tolerance) << "row " << r << " col " << c;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace svm_naive_bayes_reference_test
