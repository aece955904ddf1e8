// Models fitted by an independent library (tests/reference/make_reference.py), loaded from their
// model files and predicted through the public model API, against the library's own predictions.
#include "runtime/reference_models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/reference_tables.h"

namespace reference_models_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo_reference::inputs_of;
using zyvo_reference::load_reference_model;
using zyvo_reference::read_reference_table;
using zyvo_reference::ReferenceTable;

struct ReferenceCase {
  const char* name;
  bool classifier;  // "label" and "probability"; otherwise "y"
  DataType precision;
  double tolerance;
};

// The library computes in double; double models agree to rounding, float models (float32 weights,
// arithmetic in float) to float rounding over a few layers. Labels: the format gives class 1 to a
// probability of exactly 0.5 where the library gives class 0, and its labels are class indices;
// the fitted classes are 0..k-1 and no row here sits at 0.5, so the library's labels are the
// format's.
class ReferenceModelsTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceModelsTest, PredictionsMatchTheFittingLibrary) {
  const ReferenceCase& c = GetParam();
  const ReferenceTable table = read_reference_table(c.name);
  const auto model = load_reference_model(c.name);
  ASSERT_NE(model, nullptr);
  const int rows = static_cast<int>(table.rows.size());
  // The whole table as one batch, then each row alone: the batched and single-row paths.
  for (int batch : {rows, 1}) {
    for (int start = 0; start < rows; start += batch) {
      SCOPED_TRACE("batch " + std::to_string(batch) + " from row " + std::to_string(start));
      auto result = model->predict({{"x", inputs_of(table, start, batch)}}, {});
      ASSERT_TRUE(result.ok()) << result.message();
      const TensorMap& out = result.value();
      auto expect_block = [&](const std::string& name, const std::string& prefix,
                              double tolerance) {
        ASSERT_EQ(out.count(name), 1u) << name;
        const Tensor& t = out.at(name);
        const std::vector<size_t> cols = table.block(prefix);
        ASSERT_EQ(t.rows, batch) << name;
        ASSERT_EQ(t.cols, static_cast<int>(cols.size())) << name;
        for (int r = 0; r < batch; ++r) {
          for (size_t k = 0; k < cols.size(); ++k) {
            EXPECT_NEAR(t.get(r, static_cast<int>(k)), table.rows[start + r][cols[k]], tolerance)
                << name << " row " << start + r << " column " << k;
          }
        }
      };
      if (c.classifier) {
        EXPECT_EQ(out.at("label").dtype, DataType::INT64);
        EXPECT_EQ(out.at("probability").dtype, c.precision);
        expect_block("label", "label", 0);
        expect_block("probability", "p", c.tolerance);
      } else {
        EXPECT_EQ(out.at("y").dtype, c.precision);
        expect_block("y", "y", c.tolerance);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LinearAndNetworks, ReferenceModelsTest,
    ::testing::Values(ReferenceCase{"logistic_binary", true, DataType::FLOAT64, 1e-13},
                      ReferenceCase{"logistic_multinomial", true, DataType::FLOAT64, 1e-13},
                      ReferenceCase{"linear_regression", false, DataType::FLOAT64, 1e-10},
                      ReferenceCase{"mlp_binary_relu", true, DataType::FLOAT64, 1e-13},
                      ReferenceCase{"mlp_multiclass_tanh", true, DataType::FLOAT64, 1e-13},
                      ReferenceCase{"mlp_multiclass_logistic", true, DataType::FLOAT32, 2e-6},
                      ReferenceCase{"mlp_regressor_relu", false, DataType::FLOAT64, 1e-12}),
    [](const ::testing::TestParamInfo<ReferenceCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace reference_models_test
