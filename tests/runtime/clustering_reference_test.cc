// Clustering models fitted by an independent library (tests/reference/clustering_reference.py),
// loaded from their model files and predicted through the public model API, against the library's
// own predictions: INT32 labels exactly, distances and posteriors within float rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/reference_models.h"
#include "runtime/reference_tables.h"

namespace clustering_reference_test {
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
  const char* score_prefix;  // "d" distances, "p" posteriors
  // The library computes in double, the models in float: |got - want| <= tolerance · (1 + |want|).
  double tolerance;
};

class ClusteringReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ClusteringReferenceTest, PredictionsMatchTheFittingLibrary) {
  const ReferenceCase& c = GetParam();
  const ReferenceTable table = read_reference_table(c.name);
  const auto model = load_reference_model(c.name);
  ASSERT_NE(model, nullptr);
  const std::vector<size_t> label_col = table.block("label");
  const std::vector<size_t> score_cols = table.block(c.score_prefix);
  ASSERT_EQ(label_col.size(), 1u);
  const int rows = static_cast<int>(table.rows.size());
  // The whole table as one batch, then each row alone.
  for (int batch : {rows, 1}) {
    for (int start = 0; start < rows; start += batch) {
      SCOPED_TRACE("batch " + std::to_string(batch) + " from row " + std::to_string(start));
      auto result = model->predict({{"x", inputs_of(table, start, batch)}}, {});
      ASSERT_TRUE(result.ok()) << result.message();
      const TensorMap& out = result.value();
      const Tensor& label = out.at("label");
      const Tensor& scores = out.at("scores");
      ASSERT_EQ(label.dtype, DataType::INT32);
      ASSERT_EQ(scores.dtype, DataType::FLOAT32);
      ASSERT_EQ(label.rows, batch);
      ASSERT_EQ(scores.rows, batch);
      ASSERT_EQ(scores.cols, static_cast<int>(score_cols.size()));
      for (int r = 0; r < batch; ++r) {
        const std::vector<double>& want = table.rows[start + r];
        EXPECT_EQ(label.get(r, 0), want[label_col[0]]) << "row " << start + r;
        for (size_t k = 0; k < score_cols.size(); ++k) {
          const double expected = want[score_cols[k]];
          EXPECT_NEAR(scores.get(r, static_cast<int>(k)), expected,
                      c.tolerance * (1 + std::fabs(expected)))
              << "row " << start + r << " column " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clustering, ClusteringReferenceTest,
                         ::testing::Values(ReferenceCase{"kmeans_euclidean", "d", 2e-6},
                                           ReferenceCase{"gaussian_mixture_full", "p", 2e-5},
                                           ReferenceCase{"gaussian_mixture_diag", "p", 2e-5},
                                           ReferenceCase{"gaussian_mixture_spherical", "p", 2e-5}),
                         [](const ::testing::TestParamInfo<ReferenceCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace clustering_reference_test
