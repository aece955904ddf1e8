// Anomaly detectors fitted by an independent library (tests/reference/anomaly_reference.py),
// loaded from their model files and predicted through the public model API: the score against
// score_samples, the decision against decision_function, the label against predict.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/reference_models.h"
#include "runtime/reference_tables.h"

namespace anomaly_reference_test {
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
  double tolerance;
};

// The library computes in double as the format does; the sums run in another order.
class AnomalyReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(AnomalyReferenceTest, ScoresDecisionsAndLabelsMatchTheFittingLibrary) {
  const ReferenceCase& c = GetParam();
  const std::string name = std::string("anomaly_") + c.name;
  const ReferenceTable table = read_reference_table(name);
  const auto model = load_reference_model(name);
  ASSERT_NE(model, nullptr);
  const int rows = static_cast<int>(table.rows.size());
  const Tensor input = inputs_of(table, 0, rows);
  auto result = model->predict({{"x", input}}, {});
  ASSERT_TRUE(result.ok()) << result.message();
  const TensorMap& out = result.value();
  struct Column {
    const char* output;
    const char* column;
    double tolerance;
  };
  for (const Column& col :
       {Column{"score", "score", c.tolerance}, Column{"decision", "decision", c.tolerance},
        Column{"prediction", "label", 0.0}}) {
    ASSERT_EQ(out.count(col.output), 1u) << col.output;
    const Tensor& t = out.at(col.output);
    EXPECT_EQ(t.dtype, DataType::FLOAT64);
    ASSERT_EQ(t.rows, rows);
    ASSERT_EQ(t.cols, 1);
    const size_t k = table.block(col.column).at(0);
    for (int r = 0; r < rows; ++r) {
      EXPECT_NEAR(t.get(r, 0), table.rows[r][k], col.tolerance) << col.output << " row " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Detectors, AnomalyReferenceTest,
                         ::testing::Values(ReferenceCase{"isolation_forest", 1e-14},
                                           ReferenceCase{"one_class_svm", 1e-12},
                                           ReferenceCase{"local_outlier_factor", 1e-12},
                                           ReferenceCase{"elliptic_envelope", 1e-11}),
                         [](const ::testing::TestParamInfo<ReferenceCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace anomaly_reference_test
