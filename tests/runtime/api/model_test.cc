/*
 * Exercises the public model interface from loading through prediction, with models taken from
 * fixture files, from buffers and from schema text that is encoded first. The two loading helpers
 * report a failed load and return null, so the tests check the pointer before they use it.
 * Prediction is called in two forms, one returning a new map for a list of names and one filling a
 * map of the caller's. Error texts are compared literally, so rewording a message means changing
 * the expectation here.
 */
#include "runtime/api/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/api/session.h"
#include "runtime/loader/test_messages.h"
#include "support/case_work_models.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"
#include "support/wide_models.h"

namespace model_test {
namespace {

using ::zyvo::rt::testing::elements_of;

using ::zyvo::rt::testing::StatusIs;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

const std::string kFixtures = std::string(ZYVO_FIXTURE_DIR) + "/loader/";

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::unique_ptr<Model> load_fixture(const std::string& name, const LoadOptions& options = {}) {
  auto loaded = Model::load(kFixtures + name, options);
  // EXPECT and not ASSERT: the latter returns without a value, which a function with a result
  // cannot do. The null returned below carries the failure to the test.
  EXPECT_TRUE(loaded.ok()) << name << ": " << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

std::unique_ptr<Model> load_text(const std::string& text) {
  // The buffer ends with this function while the model lives on, so the tests rely on a loaded
  // model keeping no pointer into it. Empty text encodes to zero bytes, which is expected to load
  // as well.
  const std::string bytes = parse_text<zyvo::ZYVOModel>(text).SerializeAsString();
  auto loaded = Model::load(bytes.data(), bytes.size(), LoadOptions{});
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// The order is that of the map's iteration. Tests that expect more than one key therefore compare
// without regard to order.
std::vector<std::string> keys_of(const TensorMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

TEST(ModelLoadTest, FromPathAndFromBufferGiveTheSameModel) {
  const auto from_path = load_fixture("clip_pipeline.zyvo");
  const std::string bytes = read_file(kFixtures + "clip_pipeline.zyvo");
  auto from_buffer = Model::load(bytes.data(), bytes.size(), LoadOptions{});
  ASSERT_NE(from_path, nullptr);
  ASSERT_TRUE(from_buffer.ok()) << from_buffer.message();

  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(1, 3, {-2.0f, 0.75f, 9.0f});
  // Both models go through the same expectations, which is how they are shown to agree. The input
  // is clipped to the range 0 to 1: -2 becomes 0, 0.75 stays and 9 becomes 1.
  for (const Model* model : {from_path.get(), from_buffer.value().get()}) {
    auto result = model->predict(inputs, {});
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_THAT(keys_of(result.value()), ElementsAre("clipped"));
    EXPECT_THAT(elements_of<float>(result.value().at("clipped")), ElementsAre(0.0f, 0.75f, 1.0f));
    ASSERT_EQ(model->inputs().size(), 1u);
    EXPECT_EQ(model->inputs()[0].name, "x");
    EXPECT_EQ(model->inputs()[0].dtype, DataType::FLOAT32);
    EXPECT_THAT(model->inputs()[0].shape, ElementsAre(-1, 3));
    ASSERT_EQ(model->outputs().size(), 1u);
    EXPECT_EQ(model->outputs()[0].role, 8);  // TRANSFORMED_VALUE
    EXPECT_EQ(model->num_inputs(), 3);
    EXPECT_EQ(model->num_outputs(), 3);
  }
}

TEST(ModelLoadTest, FailuresAreRuntimeErrorsWithTheLoadersMessage) {
  const std::string missing = kFixtures + "missing.zyvo";
  const std::string whole = read_file(kFixtures + "clip_pipeline.zyvo");
  const std::string cut = whole.substr(0, whole.size() - 3);
  // A warm-up case whose replaced text outgrows what one block may hold: a size bound that a
  // request would meet as REQUEST_TOO_LARGE fails the load as any other case does.
  zyvo::ZYVOModel growing = zyvo::rt::testing::wide::string_replace(std::string(2048, 'b'));
  zyvo::rt::testing::add_text_warmup(growing, std::string(33000, 'a'), 1);
  const std::string grown = growing.SerializeAsString();
  struct Case {
    zyvo::rt::StatusOr<std::unique_ptr<Model>> result;
    std::string message;
    bool whole = true;  // false: the message the operator gives starts so
  };
  // Each load runs while the array is built, so the buffers cut and grown must exist before it. In
  // the verification case the output misses its expected value by 0.000002, twice the tolerance,
  // and the load fails for it.
  Case cases[] = {
      {Model::load(missing, LoadOptions{}), "zyvo: cannot open model file: " + missing},
      {Model::load(cut.data(), cut.size(), LoadOptions{}), "zyvo: failed to parse protobuf model"},
      {Model::load(kFixtures + "failing_verification.zyvo", LoadOptions{}),
       "verification case 0: output 'y' mismatch at element 0: actual=0.000002 "
       "expected=0.000000 (diff=0.000002 tol=0.000001)"},
      {Model::load(kFixtures + "unknown_operator.zyvo", LoadOptions{}),
       "zyvo: node 'mystery': unknown operator: zyvo.feature/Concat"},
      {Model::load(grown.data(), grown.size(), LoadOptions{}),
       "zyvo.text/StringReplace: the growth of the replaced strings of row 0: ", false},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.message;
    if (c.whole) {
      EXPECT_THAT(c.result, StatusIs(ErrorCode::RUNTIME_ERROR, c.message));
    } else {
      EXPECT_EQ(c.result.status().code(), ErrorCode::RUNTIME_ERROR) << c.message;
      EXPECT_THAT(c.result.message(), ::testing::StartsWith(c.message));
    }
  }
}

TEST(ModelPredictTest, FixturesPredict) {
  const auto model = load_fixture("concat_gather.zyvo");
  ASSERT_NE(model, nullptr);
  TensorMap inputs;
  // Values are given row by row. a is [1, 2], [3, 4] and b is [5], [6], and picked takes b's
  // column and then a's first: 5, 1 for row 0 and 6, 3 for row 1.
  inputs["a"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  inputs["b"] = Tensor::from_floats(2, 1, {5, 6});
  auto result = model->predict(inputs, {});
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_THAT(keys_of(result.value()), UnorderedElementsAre("picked", "offsets"));
  EXPECT_THAT(elements_of<float>(result.value().at("picked")), ElementsAre(5, 1, 6, 3));
  EXPECT_THAT(elements_of<float>(result.value().at("offsets")), ElementsAre(10, 20, 30));
  EXPECT_EQ(model->num_inputs(), 3);
  // Two values of picked for each row and the three of offsets make 5; the inputs give 2 + 1 = 3
  // in the same way.
  EXPECT_EQ(model->num_outputs(), 5);
  EXPECT_EQ(model->outputs()[0].role, 1);  // PREDICTION

  // Only the requested outputs; names the model does not declare are left out.
  auto picked = model->predict(inputs, {"picked", "nonexistent"});
  ASSERT_TRUE(picked.ok()) << picked.message();
  EXPECT_THAT(keys_of(picked.value()), ElementsAre("picked"));
}

TEST(ModelPredictTest, ConstantNamingAndReplacement) {
  const auto model = load_fixture("constants.zyvo");
  ASSERT_NE(model, nullptr);
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(1, 1, {0});
  auto result = model->predict(inputs, {});
  ASSERT_TRUE(result.ok()) << result.message();
  const TensorMap& out = result.value();
  EXPECT_THAT(elements_of<float>(out.at("named")), ElementsAre(1.5f));
  EXPECT_THAT(elements_of<float>(out.at("by_id")), ElementsAre(2.5f));
  EXPECT_THAT(elements_of<float>(out.at("replaced")), ElementsAre(4.0f));
  EXPECT_THAT(elements_of<float>(out.at("inline")), ElementsAre(5.0f, 6.0f));
  EXPECT_EQ(out.at("words").dtype, DataType::STRING);
  EXPECT_THAT(out.at("words").str_data(), ElementsAre("on", "off"));
}

TEST(ModelPredictTest, EveryValueEncodingLoadsAndVerifies) {
  // The fixture's own verification case checks raw, sparse and integer-list constants exactly.
  const auto model = load_fixture("value_encodings.zyvo");
  // Verification runs during the load, so a wrongly decoded constant that it covers would already
  // show here as a null model.
  ASSERT_NE(model, nullptr);
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(1, 1, {2});
  auto result = model->predict(inputs, {"wide", "ints", "grid"});
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_THAT(elements_of<float>(result.value().at("wide")), ElementsAre(0.5f, -0.25f));
  EXPECT_THAT(elements_of<float>(result.value().at("ints")), ElementsAre(7.0f, -8.0f));
  EXPECT_THAT(elements_of<float>(result.value().at("grid")), ElementsAre(-1.0f, 4.0f, -1.0f));
}

TEST(ModelPredictTest, OutputMapFormFillsTheRequestedEntries) {
  const auto model = load_fixture("concat_gather.zyvo");
  ASSERT_NE(model, nullptr);
  TensorMap inputs;
  inputs["a"] = Tensor::from_floats(1, 2, {1, 2});
  inputs["b"] = Tensor::from_floats(1, 1, {3});

  TensorMap one;
  // The entry's key asks for the output; its 4 by 4 content is only a leftover. Two elements
  // afterwards show that the old size and values were both replaced.
  one["picked"] = Tensor(4, 4, 7.0f);
  ASSERT_TRUE(model->predict(inputs, one).ok());
  EXPECT_THAT(keys_of(one), ElementsAre("picked"));
  EXPECT_THAT(elements_of<float>(one.at("picked")), ElementsAre(3, 1));

  // An empty map asks for every output, like an empty list of names in the other form.
  TensorMap all;
  ASSERT_TRUE(model->predict(inputs, all).ok());
  EXPECT_THAT(keys_of(all), UnorderedElementsAre("picked", "offsets"));

  // An entry the result does not hold keeps its tensor.
  TensorMap with_stranger;
  with_stranger["stranger"] = Tensor(1, 1, 9.0f);
  with_stranger["offsets"] = Tensor(1, 1, 9.0f);
  ASSERT_TRUE(model->predict(inputs, with_stranger).ok());
  EXPECT_THAT(elements_of<float>(with_stranger.at("stranger")), ElementsAre(9.0f));
  EXPECT_THAT(elements_of<float>(with_stranger.at("offsets")), ElementsAre(10, 20, 30));
}

TEST(ModelPredictTest, FailuresLeaveTheCallersMapAlone) {
  const auto model = load_fixture("reads_two_columns.zyvo");
  ASSERT_NE(model, nullptr);
  TensorMap inputs;
  // One column where the model reads two: the model itself loads, and the mismatch shows only in
  // predict.
  inputs["x"] = Tensor::from_floats(1, 1, {1});
  auto result = model->predict(inputs, {});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result, StatusIs(ErrorCode::RUNTIME_ERROR,
                               "zyvo: tree ensemble input has 1 features, model expects 2"));

  TensorMap outputs;
  outputs["y"] = Tensor(1, 1, 4.0f);
  // Two tensors, neither named x (a single one would supply every declared input).
  const TensorMap strangers{{"z", Tensor(1, 1, 1.0f)}, {"w", Tensor(1, 1, 1.0f)}};
  const zyvo::rt::Status status = model->predict(strangers, outputs);
  EXPECT_EQ(status.message(), "predict: missing input 'x'");
  // The old value 4 must still be there: a failed call may not leave the entry cleared or
  // overwritten.
  EXPECT_THAT(elements_of<float>(outputs.at("y")), ElementsAre(4.0f));
}

TEST(ModelPredictTest, ModelThatWasNeverLoaded) {
  // A default-constructed model has nothing to run. Both forms of predict must report that with
  // the same message.
  const Model empty;
  EXPECT_EQ(empty.predict(TensorMap{}, {}).message(), "zyvo: model is not loaded");
  TensorMap outputs;
  EXPECT_EQ(empty.predict(TensorMap{}, outputs).message(), "zyvo: model is not loaded");
}

TEST(ModelWidthTest, FromSpecificationsOrTheExecutor) {
  struct Case {
    std::string specs;
    int num_inputs;
    int num_outputs;
  };
  // A specification's width is the product of the dimensions after the first, and the widths are
  // added up: 4 + 3 = 7 in the first case, where the absent output specifications leave the
  // executor's 1. In the last case 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits.
  const Case cases[] = {
      {"inputs { name: 'a' type { shape: [-1, 4] } } inputs { name: 'b' type { shape: [-1, 3] } }",
       7, 1},
      {"inputs { name: 'a' type { shape: [-1] } } outputs { name: 'o' type { shape: [-1, 2] } }", 1,
       2},
      // All widths -1 or 0, or no specifications: the executor's own (input count, output width).
      {"inputs { name: 'a' type { shape: [-1, -1] } } inputs { name: 'b' type { shape: [-1, -1] } }"
       "outputs { name: 'o' type { shape: [0, 0] } }",
       2, 1},
      {"", 0, 1},
      // A width beyond 32 bits is never wrapped: the executor's count stands.
      {"inputs { name: 'a' type { shape: [-1, 65536, 65536] } }", 1, 1},
  };
  for (const Case& c : cases) {
    const auto model = load_text(c.specs);
    ASSERT_NE(model, nullptr) << c.specs;
    EXPECT_EQ(model->num_inputs(), c.num_inputs) << c.specs;
    EXPECT_EQ(model->num_outputs(), c.num_outputs) << c.specs;
  }
}

TEST(ModelSessionTest, SessionOutlivesItsModelHandle) {
  auto model = load_fixture("clip_pipeline.zyvo");
  ASSERT_NE(model, nullptr);
  auto session = model->create_session();
  // The handle goes before the session is used at all, so the session must itself keep alive
  // whatever it needs of the model.
  model.reset();
  session->bind_input("x", Tensor::from_floats(1, 3, {0.5f, 2.0f, -1.0f}));
  // Inputs have to be bound before run, and outputs are read after it.
  ASSERT_TRUE(session->run().ok());
  auto clipped = session->get_output("clipped");
  ASSERT_TRUE(clipped.ok()) << clipped.message();
  EXPECT_THAT(elements_of<float>(clipped.value()), ElementsAre(0.5f, 1.0f, 0.0f));
}

}  // namespace
}  // namespace model_test
