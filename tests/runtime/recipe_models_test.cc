// The worked recipes of examples/recipes/: scripts that fit a scikit-learn estimator and write
// its model text with verification cases holding the library's own answers for whole data sets.
// The build encodes the checked-in texts; each must load with its cases run (a case that does not
// match fails the load), and answer every output in the datatype its specification declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"

namespace recipe_models_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;

std::string recipe_path(const std::string& name) {
  return std::string(ZYVO_BINARY_DIR) + "/recipes/" + name + "/1/model.zyvo";
}

// Every recipe whose model text is checked in, by name.
std::vector<std::string> recipe_names() {
  std::vector<std::string> names;
  const std::filesystem::path dir =
      std::filesystem::path(ZYVO_SOURCE_DIR) / "examples" / "recipes" / "models";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

zyvo::ZYVOModel read_recipe(const std::string& name) {
  std::ifstream file(recipe_path(name), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  zyvo::ZYVOModel message;
  EXPECT_TRUE(message.ParseFromString(bytes.str())) << name;
  return message;
}

class RecipeModelsTest : public ::testing::TestWithParam<std::string> {};

// A model without cases would load whatever it answers: each recipe checks every output it
// declares.
TEST_P(RecipeModelsTest, VerifiesEveryDeclaredOutput) {
  const zyvo::ZYVOModel message = read_recipe(GetParam());
  ASSERT_GT(message.verification().cases_size(), 0);
  std::set<std::string> checked;
  for (const auto& ref : message.verification().cases(0).expected_outputs()) {
    for (const auto& entry : message.tensor_entries()) {
      if (entry.id() == ref.id()) checked.insert(entry.dense().name());
    }
  }
  for (const auto& output : message.outputs()) {
    EXPECT_EQ(checked.count(output.name()), 1u) << output.name() << " is not verified";
  }
}

TEST_P(RecipeModelsTest, LoadsWithItsVerificationCasesAndAnswersTheDeclaredDatatypes) {
  LoadOptions options;
  options.n_threads = 2;
  options.min_rows_per_worker = 16;  // the cases' whole data sets are then split over the pool
  options.run_verification = true;
  auto loaded = Model::load(recipe_path(GetParam()), options);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const Model& model = *loaded.value();

  ASSERT_EQ(model.inputs().size(), 1u);
  const auto& input = model.inputs()[0];
  ASSERT_EQ(input.shape.size(), 2u);
  const int width = static_cast<int>(input.shape[1]);
  // Three rows of zeros, or of texts no vocabulary holds.
  const Tensor rows =
      input.dtype == DataType::STRING
          ? Tensor::from_strings(3, width, std::vector<std::string>(3 * width, "unseen words"))
          : Tensor::dense(DataType::FLOAT32, 3, width);
  auto answer = model.predict({{input.name, rows}}, {});
  ASSERT_TRUE(answer.ok()) << answer.message();
  for (const auto& declared : model.outputs()) {
    SCOPED_TRACE(declared.name);
    ASSERT_EQ(answer.value().count(declared.name), 1u);
    const Tensor& out = answer.value().at(declared.name);
    EXPECT_EQ(out.dtype, declared.dtype);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.cols, declared.shape.at(1));
  }
}

INSTANTIATE_TEST_SUITE_P(Recipes, RecipeModelsTest, ::testing::ValuesIn(recipe_names()),
                         [](const ::testing::TestParamInfo<std::string>& recipe) {
                           return recipe.param;
                         });

// The forest's thresholds as FLOAT32, as a writer that copies the example models would put them:
// a feature that scikit-learn sends one way against the double threshold ties with the rounded
// one and goes the other, and the load refuses the model on its own verification cases.
TEST(RecipeModels, ForestWithFloat32ThresholdsFailsItsVerification) {
  zyvo::ZYVOModel message = read_recipe("wine_forest");
  int narrowed = 0;
  for (auto& tree : *message.mutable_nodes(0)->mutable_tree_ensemble()->mutable_trees()) {
    zyvo::Tensor* thresholds = tree.mutable_split_threshold()->mutable_tensor();
    zyvo::Float32List rounded;
    for (const double t : thresholds->float64_data().values())
      rounded.add_values(static_cast<float>(t));
    thresholds->mutable_type()->set_dtype(zyvo::FLOAT32);
    *thresholds->mutable_float32_data() = rounded;
    ++narrowed;
  }
  ASSERT_GT(narrowed, 0);
  const std::string narrowed_bytes = message.SerializeAsString();
  auto loaded = Model::load(narrowed_bytes.data(), narrowed_bytes.size(), LoadOptions{});
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.message().find("verification case 0: output 'probabilities' mismatch"),
            std::string::npos)
      << loaded.message();
}

// The text recipe with its n-grams formed before the stop words go, as a model that copied the
// order of a tokenizer chain rather than scikit-learn's analyzer would have it: bigrams across a
// removed word ("rain wind" of "rain the wind") are never formed and bigrams with a stop word are
// looked up, and the load refuses the model on its own verification cases.
TEST(RecipeModels, TextWithNGramsBeforeStopWordsFailsItsVerification) {
  zyvo::ZYVOModel message = read_recipe("topics_text_bayes");
  ASSERT_EQ(message.nodes(1).op(), "StopWordsRemover");
  ASSERT_EQ(message.nodes(2).op(), "NGram");
  // tokens -> NGram -> all_grams -> StopWordsRemover -> terms
  message.mutable_nodes(1)->mutable_outputs(0)->set_name("terms");
  message.mutable_nodes(1)->mutable_inputs(0)->mutable_name()->set_value("all_grams");
  message.mutable_nodes(2)->mutable_inputs(0)->mutable_name()->set_value("tokens");
  message.mutable_nodes(2)->mutable_outputs(0)->set_name("all_grams");
  message.mutable_nodes()->SwapElements(1, 2);
  const std::string reordered = message.SerializeAsString();
  auto loaded = Model::load(reordered.data(), reordered.size(), LoadOptions{});
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.message().find("verification case 0: output '"), std::string::npos)
      << loaded.message();
}

// The attribute `name` of node `node` of the recipe's model.
zyvo::Attribute* attribute(zyvo::ZYVOModel& message, int node, const std::string& name) {
  for (auto& a : *message.mutable_nodes(node)->mutable_attributes()) {
    if (a.name() == name) return &a;
  }
  ADD_FAILURE() << "node " << node << " has no attribute " << name;
  return nullptr;
}

std::string load_message(const zyvo::ZYVOModel& message) {
  const std::string bytes = message.SerializeAsString();
  auto loaded = Model::load(bytes.data(), bytes.size(), LoadOptions{});
  return loaded.ok() ? "(loaded)" : loaded.message();
}

// The quantile recipes' points each one float32 step lower, no further than rounding to the
// nearest float32 instead of up can move them: float32 requests then land on the other side of
// points where scikit-learn's double comparison does not, and the model fails its verification.
TEST(RecipeModels, QuantileReferencesRoundedToTheNearestFloatFailTheirVerification) {
  for (const char* name : {"diabetes_quantile_uniform", "diabetes_quantile_normal"}) {
    zyvo::ZYVOModel message = read_recipe(name);
    ASSERT_EQ(message.nodes(0).op(), "QuantileTransformer");
    zyvo::Attribute* references = attribute(message, 0, "references");
    ASSERT_NE(references, nullptr);
    for (float& point : *references->mutable_tensor()->mutable_float32_data()->mutable_values())
      point = std::nextafter(point, -std::numeric_limits<float>::infinity());
    EXPECT_NE(load_message(message).find("verification case 0: output '"), std::string::npos)
        << name;
  }
}

// scikit-learn's quantiles_ written as "quantiles" and its references_ as "references": no column
// fits, and the load refuses the model instead of answering every request unchanged.
TEST(RecipeModels, QuantileTablesUnderEachOthersNamesAreRefused) {
  zyvo::ZYVOModel message = read_recipe("diabetes_quantile_uniform");
  zyvo::Attribute* levels = attribute(message, 0, "quantiles");
  zyvo::Attribute* points = attribute(message, 0, "references");
  ASSERT_NE(levels, nullptr);
  ASSERT_NE(points, nullptr);
  levels->set_name("references");
  points->set_name("quantiles");
  EXPECT_EQ(load_message(message),
            "zyvo: node 'quantiles': zyvo.feature/QuantileTransformer: references (1 x 442) "
            "holds 442 values, fewer than the 4420 points of one column: quantiles (10 x 442) "
            "holds the 4420 levels every column shares (scikit-learn's references_), references "
            "4420 points for each column, column after column (scikit-learn's quantiles_ "
            "transposed)");
}

// The binning recipe's offsets with one start per column and no end: its last column reads every
// boundary, and the model fails its own verification.
TEST(RecipeModels, BucketizerOffsetsWithoutTheirEndFailTheirVerification) {
  zyvo::ZYVOModel message = read_recipe("cancer_binned_logistic");
  ASSERT_EQ(message.nodes(0).op(), "Bucketizer");
  zyvo::Attribute* offsets = attribute(message, 0, "boundary_offsets");
  ASSERT_NE(offsets, nullptr);
  zyvo::Tensor* tensor = offsets->mutable_tensor();
  tensor->mutable_float32_data()->mutable_values()->RemoveLast();
  tensor->mutable_type()->set_shape(0, tensor->float32_data().values_size());
  EXPECT_NE(load_message(message).find("verification case 0: output '"), std::string::npos);
}

// The index of the recipe's first node of operator `op`.
int node_of(const zyvo::ZYVOModel& message, const std::string& op) {
  for (int n = 0; n < message.nodes_size(); ++n) {
    if (message.nodes(n).op() == op) return n;
  }
  ADD_FAILURE() << "no node of operator " << op;
  return 0;
}

// A recipe written with scikit-learn's names taken at their word: each change below is the
// mapping a model author would write without the recipe's, and the model must fail its own
// verification rather than load and answer otherwise than scikit-learn.
struct NaiveMapping {
  const char* recipe;
  const char* mapping;
  void (*write)(zyvo::ZYVOModel&);
};

const NaiveMapping kNaiveMappings[] = {
    {"wine_minmax", "data_max = data_max_ (data_min_ + data_range_)",
     [](zyvo::ZYVOModel& m) {
       const int n = node_of(m, "MinMaxScaler");
       const auto& low = attribute(m, n, "data_min")->tensor().float32_data().values();
       auto* high = attribute(m, n, "data_max")->mutable_tensor()->mutable_float32_data();
       for (int j = 0; j < high->values_size(); ++j) high->set_values(j, high->values(j) + low[j]);
     }},
    {"wine_power_box_cox", "method = \"box-cox\", scikit-learn's spelling",
     [](zyvo::ZYVOModel& m) {
       attribute(m, node_of(m, "PowerTransformer"), "method")->set_s("box-cox");
     }},
    {"diabetes_spline_ridge", "no Clip to the base interval",
     [](zyvo::ZYVOModel& m) {
       zyvo::Node* spline = m.mutable_nodes(node_of(m, "SplineTransformer"));
       for (int j = 0; j < spline->inputs_size(); ++j)
         spline->mutable_inputs(j)->mutable_name()->set_value("x" + std::to_string(j));
     }},
    {"diabetes_spline_ridge_no_bias", "include_bias: false in place of the Gather",
     [](zyvo::ZYVOModel& m) {
       const int n = node_of(m, "SplineTransformer");
       attribute(m, n, "include_bias")->set_b(false);
       m.mutable_nodes(n)->mutable_outputs(0)->set_name("splines");
       m.mutable_nodes()->DeleteSubrange(node_of(m, "Gather"), 1);
     }},
    {"diabetes_polynomial", "the enumerated terms of degree 2 in place of powers_",
     [](zyvo::ZYVOModel& m) {
       m.mutable_nodes(node_of(m, "PolynomialFeatures"))->clear_attributes();
     }},
};

TEST(RecipeModels, NaiveMappingsOfScikitLearnsNamesFailTheirVerification) {
  for (const NaiveMapping& naive : kNaiveMappings) {
    SCOPED_TRACE(std::string(naive.recipe) + ": " + naive.mapping);
    zyvo::ZYVOModel message = read_recipe(naive.recipe);
    ASSERT_EQ(load_message(message), "(loaded)");
    naive.write(message);
    EXPECT_NE(load_message(message).find("verification case 0: output '"), std::string::npos);
  }
}

}  // namespace
}  // namespace recipe_models_test
