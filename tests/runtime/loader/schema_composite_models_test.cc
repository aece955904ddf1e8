// Models with a feature schema, composite nodes and one-hot encoder nodes, loaded and predicted
// through the public model API: the fixtures of tests/fixtures/schema_composite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "support/fixture_models.h"
#include "support/tensor_builders.h"

namespace schema_composite_models_test {
namespace {

using ::zyvo::rt::testing::fixture_path;
using ::zyvo::rt::testing::load_fixture_model;

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::string_tensor;

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string fixture(const std::string& name) { return fixture_path("schema_composite/" + name); }

// The lowest row threshold is one, so even the three-row inputs below meet it when a test asks for
// three threads.
LoadOptions options_with(int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  return options;
}

// The fixture folder is added here, so callers pass the bare model name. Callers assert the
// pointer is not null before they use it.
std::unique_ptr<Model> load(const std::string& name, int threads = 1) {
  return load_fixture_model("schema_composite/" + name, options_with(threads));
}

// A model that loads gives the text "(loaded)", so a test expecting an error message fails with a
// readable difference instead of asking a successful result for its message.
std::string load_error(const std::string& name) {
  auto loaded = Model::load(fixture(name), options_with(1));
  return loaded.ok() ? "(loaded)" : loaded.message();
}

// A failed prediction is recorded as a test failure and yields an empty map. The caller carries
// on, and a later at() on that map throws std::out_of_range, which ends the test.
TensorMap predict(const Model& model, const TensorMap& inputs) {
  auto result = model.predict(inputs, {});
  EXPECT_TRUE(result.ok()) << result.message();
  return result.ok() ? std::move(result).value() : TensorMap{};
}

// x rows: NaN, 12, 3 / 4, -3, 2 / 5, 5, 1.5.
const std::vector<float> kRaw = {kNaN, 12, 3, 4, -3, 2, 5, 5, 1.5f};
// Row by row, the result of cleaning kRaw. In the first column NaN becomes -1. In the second, 12
// is cut to 10 and -3 is raised to 0. In the third, 2 stays while 3 and 1.5 both become 0.
const std::vector<float> kClean = {-1, 10, 0, 4, 0, 2, 5, 5, 0};

TEST(SchemaModelsTest, FeaturesAreCleanedWithOrWithoutTheBatchMatrix) {
  for (const std::string name : {"cleaned_features", "cleaned_features_shared"}) {
    // Three threads for three rows must give exactly the values that one thread gives.
    for (int threads : {1, 3}) {
      const auto model = load(name, threads);
      ASSERT_NE(model, nullptr);
      const TensorMap out = predict(*model, {{"x", Tensor::from_floats(3, 3, kRaw)}});
      ASSERT_EQ(out.count("clean"), 1u) << name;
      EXPECT_EQ(elements_of<float>(out.at("clean")), kClean)
          << name << " on " << threads << " threads";
      if (name == "cleaned_features_shared") {
        // The shared model also hands out single columns of kClean: "b" is the second one (10, 0,
        // 5) and "a_only" the first (-1, 4, 5).
        EXPECT_EQ(elements_of<float>(out.at("b")), (std::vector<float>{10, 0, 5}));
        EXPECT_EQ(elements_of<float>(out.at("a_only")), (std::vector<float>{-1, 4, 5}));
      }
    }
  }
}

TEST(SchemaModelsTest, OneRowAndNoRows) {
  const auto model = load("cleaned_features");
  ASSERT_NE(model, nullptr);
  // The same cleaning on a single row: NaN becomes -1, 11 is cut to 10, and 2 passes unchanged.
  const TensorMap one = predict(*model, {{"x", Tensor::from_floats(1, 3, {kNaN, 11, 2})}});
  EXPECT_EQ(elements_of<float>(one.at("clean")), (std::vector<float>{-1, 10, 2}));
  // An empty batch must succeed rather than be refused. Only the status is checked, not the shape
  // of the output.
  auto none = model->predict({{"x", Tensor::from_floats(0, 3, {})}}, {});
  ASSERT_TRUE(none.ok()) << none.message();
}

TEST(SchemaModelsTest, ANarrowSourceFailsThePrediction) {
  const auto model = load("cleaned_features_shared");
  ASSERT_NE(model, nullptr);
  // The declared width is not checked for a named input; the schema refuses the missing column.
  auto result = model->predict({{"x", Tensor::from_floats(2, 2, {1, 2, 3, 4})}}, {});
  // Column indices count from zero, so feature 'c' at column 2 needs a source of at least three
  // columns, and this input has two.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "zyvo: feature 'c': source 'x' has 2 columns, needs column 2");
}

TEST(SchemaModelsTest, TakeSlotsPicksFeaturesByName) {
  const auto model = load("slots_by_name");
  ASSERT_NE(model, nullptr);
  // The two columns come back exchanged, with the missing value filled: row (1, NaN) gives (9, 1)
  // and row (3, 4) gives (4, 3).
  const TensorMap out = predict(*model, {{"x", Tensor::from_floats(2, 2, {1, kNaN, 3, 4})}});
  EXPECT_EQ(elements_of<float>(out.at("swapped")), (std::vector<float>{9, 1, 4, 3}));
  EXPECT_EQ(load_error("unknown_slot_name"), "TakeSlots: unknown feature name 'nope'");
}

TEST(CompositeModelsTest, FlattenedChildrenRunInTheOuterGraph) {
  for (int threads : {1, 3}) {
    const auto model = load("flattened_composite", threads);
    ASSERT_NE(model, nullptr);
    // The x values are clipped to 0..1, so -2, 0.5 and 7 give 0, 0.5 and 1. Ages 30 and 18 score
    // 10 and age 10 scores 20, so a tree reading x instead of age would show up.
    const TensorMap out = predict(*model, {{"x", Tensor::from_floats(3, 1, {-2, 0.5f, 7})},
                                           {"age", Tensor::from_floats(3, 1, {30, 10, 18})}});
    EXPECT_EQ(elements_of<float>(out.at("clipped")), (std::vector<float>{0, 0.5f, 1}));
    // The tree's predicate reads the composite's "flag", which is the outer "age".
    EXPECT_EQ(elements_of<float>(out.at("scored")), (std::vector<float>{10, 20, 10}));
    // "seen_leak" carries the clipped values and "through_nested" the untouched x, so the two
    // outputs show which tensor each reader was bound to once the children had moved out.
    EXPECT_EQ(elements_of<float>(out.at("seen_leak")), (std::vector<float>{0, 0.5f, 1}));
    EXPECT_EQ(elements_of<float>(out.at("through_nested")), (std::vector<float>{-2, 0.5f, 7}));
  }
}

TEST(OneHotModelsTest, TextColumnsEncodeIntoOneOrSeveralValues) {
  const auto model = load("colour_one_hot");
  ASSERT_NE(model, nullptr);
  const TensorMap out =
      predict(*model, {{"x", string_tensor(3, 2, {"blue", "s", "purple", "m", "red", "xl"})}});
  // Each row has three colour cells, then two size cells. "blue", "s" gives 0 0 1 and 1 0. The
  // unknown "purple" and "xl" leave their own cells at zero without disturbing the other group.
  EXPECT_EQ(elements_of<float>(out.at("joined")), (std::vector<float>{0, 0, 1, 1, 0,  //
                                                                      0, 0, 0, 0, 1,  //
                                                                      1, 0, 0, 0, 0}));
  // "colour" and "size" hold the same encoding as separate outputs: the first three and the last
  // two cells of each joined row.
  EXPECT_EQ(elements_of<float>(out.at("colour")), (std::vector<float>{0, 0, 1, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(elements_of<float>(out.at("size")), (std::vector<float>{1, 0, 0, 1, 0, 0}));
  const auto renamed = load("text_feature_one_hot");
  ASSERT_NE(renamed, nullptr);
  const TensorMap hot = predict(*renamed, {{"raw", string_tensor(2, 1, {"green", "grey"})}});
  // "green" sets the second of three cells. "grey" is not a category, so its row is all zeros and
  // the prediction still succeeds.
  EXPECT_EQ(elements_of<float>(hot.at("hot")), (std::vector<float>{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(load_error("bad_offsets"),
            "zyvo: node 'ohe': category offset 1 lies outside the 2 categories");
}

}  // namespace
}  // namespace schema_composite_models_test
