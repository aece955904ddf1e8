// A model file chaining Imputer, StandardScaler and OrdinalEncoder with a STRING column through
// LabelEncoder, joined by Concat: loaded (running its verification case), then predicted through
// zyvo::rt::Model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/ops/op_graph.h"

namespace coding_pipeline_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::impl::testing::expect_elements;
using zyvo::rt::impl::testing::string_tensor;

// Exercises the coding operators the way an application meets them, through a saved model rather
// than a hand-built graph. The model is loaded once with default options and once with a single
// thread, and both must predict the same rows. Each prediction takes a two-column number input and
// a color column and returns three features per row.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CodingPipeline, LoadsVerifiesAndPredicts) {
  // x holds two numbers per entry of colors, row by row, and features three. The third feature is
  // the color's label position, so "purple" and "Red", which match no label, give NaN, while
  // missing numbers come out as ordinary codes.
  struct Case {
    const char* label;
    std::vector<float> x;
    std::vector<std::string> colors;
    std::vector<double> features;
  } cases[] = {
      {"four rows",
       {3, 6, kNaNf, 2, 1, kNaNf, -1, 10},
       {"green", "blue", "purple", "red"},
       {30, -1, 1, 20, 40, 2, 20, -1, kNaN, 10, 50, 0}},
      {"one row", {kNaNf, kNaNf}, {"Red"}, {20, -1, kNaN}},
  };
  // The lambda exists to set one field of LoadOptions inside the braced list.
  for (const LoadOptions& options : {LoadOptions{}, [] {
                                       LoadOptions serial;
                                       serial.n_threads = 1;
                                       return serial;
                                     }()}) {
    auto loaded =
        Model::load(std::string(ZYVO_FIXTURE_DIR) + "/features/coding_pipeline.zyvo", options);
    // Stops the test here, because loaded.value() below needs a successful load.
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    for (const Case& c : cases) {
      const int rows = static_cast<int>(c.colors.size());
      TensorMap inputs;
      inputs["x"] = Tensor::from_floats(rows, 2, c.x);
      inputs["color"] = string_tensor(rows, 1, c.colors);
      auto result = loaded.value()->predict(inputs, {});
      ASSERT_TRUE(result.ok()) << c.label << ": " << result.message();
      const Tensor& features = result.value().at("features");
      EXPECT_EQ(features.dtype, DataType::FLOAT32) << c.label;
      EXPECT_EQ(features.rows, rows) << c.label;
      EXPECT_EQ(features.cols, 3) << c.label;
      expect_elements(features, c.features, c.label);
    }
  }
}

}  // namespace
}  // namespace coding_pipeline_test
