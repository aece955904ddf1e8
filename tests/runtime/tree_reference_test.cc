// Boosted trees fitted by an independent library (tests/reference/tree_reference.py), loaded from
// their model file and predicted through the public model API: a gradient-boosted regressor whose
// trees are weighted by the learning rate gives the library's raw prediction bit for bit, one row
// at a time and all rows at once, on one thread and on a pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/api/model.h"
#include "runtime/reference_models.h"
#include "runtime/reference_tables.h"
#include "support/fixture_models.h"
#include "support/same_answer.h"

namespace tree_reference_test {
namespace {

using zyvo::rt::Tensor;
using zyvo_reference::inputs_of;
using zyvo_reference::read_reference_table;
using zyvo_reference::ReferenceTable;

TEST(TreeReferenceTest, WeightedBoostingStagesAddAsTheFittingLibraryAddsThem) {
  const std::string name = "gradient_boosting_regressor";
  const ReferenceTable table = read_reference_table(name);
  const size_t y = table.block("y").at(0);
  const int rows = static_cast<int>(table.rows.size());
  for (int threads : {1, 4}) {
    zyvo::rt::LoadOptions options;
    options.n_threads = threads;
    options.min_rows_per_worker = 16;
    const auto model = zyvo::rt::testing::load_fixture_model("reference/" + name, options);
    ASSERT_NE(model, nullptr);
    auto all = model->predict({{"x", inputs_of(table, 0, rows)}}, {});
    ASSERT_TRUE(all.ok()) << all.message();
    const Tensor& batch = all.value().at("y");
    ASSERT_EQ(batch.rows, rows);
    for (int r = 0; r < rows; ++r) {
      const double want = table.rows[r][y];
      EXPECT_TRUE(zyvo::rt::testing::same_bits(batch.get(r, 0), want))
          << threads << " threads, row " << r << ": " << batch.get(r, 0) << " against " << want;
      auto one = model->predict({{"x", inputs_of(table, r, 1)}}, {});
      ASSERT_TRUE(one.ok()) << one.message();
      EXPECT_TRUE(zyvo::rt::testing::same_bits(one.value().at("y").get(0, 0), want))
          << threads << " threads, row " << r << " alone";
    }
  }
}

}  // namespace
}  // namespace tree_reference_test
