// Models that derive values with expressions, loaded and predicted through the public model API:
// the fixtures of tests/fixtures/expressions (with their verification and warm-up cases), on the
// calling thread and over a worker pool, and the load failures of functions without bounds.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "support/fixture_models.h"
#include "support/tensor_builders.h"

namespace expression_models_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::fixture_path;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string fixture(const std::string& name) { return fixture_path("expressions/" + name); }

LoadOptions options_with(int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 16;
  return options;
}

// The fixture's outputs for rows of x and w, worked out here row by row.
struct Expected {
  std::vector<float> x_clean;
  std::vector<float> score;
};
Expected derived_values(const std::vector<float>& x, const std::vector<float>& w) {
  Expected e;
  for (size_t r = 0; r < w.size(); ++r) {
    for (size_t c = 0; c < 3; ++c) {
      const float v = x[r * 3 + c];
      e.x_clean.push_back(std::isnan(v) ? 0.0f : v);
    }
    const float affine = e.x_clean[r * 3] * 2.0f + 0.5f;
    e.score.push_back(affine + (w[r] > 0.0f ? 1.0f : -1.0f));
  }
  return e;
}

TEST(ExpressionModels, DerivedValuesPredictOnTheCallingThreadAndOverAPool) {
  // Enough rows to be cut into chunks for every worker; NaNs and signs mixed in.
  const int rows = 1001;
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::bernoulli_distribution missing(0.2);
  std::vector<float> x(static_cast<size_t>(rows) * 3);
  std::vector<float> w(rows);
  for (float& v : x) v = missing(rng) ? kNaN : value(rng);
  for (float& v : w) v = value(rng);
  w[0] = 0.0f;  // not positive
  const Expected expected = derived_values(x, w);

  for (int threads : {1, 4}) {
    auto loaded = Model::load(fixture("derived_values"), options_with(threads));
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    const Model& model = *loaded.value();

    struct Case {
      int rows;
      std::vector<float> x, w;
      Expected expected;
    } cases[] = {
        {2, {1, kNaN, 3, kNaN, 5, 6}, {2, -1}, {{1, 0, 3, 0, 5, 6}, {3.5f, -0.5f}}},
        {rows, x, w, expected},
    };
    for (const Case& c : cases) {
      TensorMap inputs;
      inputs["x"] = Tensor::from_floats(c.rows, 3, c.x);
      inputs["w"] = Tensor::from_floats(c.rows, 1, c.w);
      auto predicted = model.predict(inputs, {});
      ASSERT_TRUE(predicted.ok()) << predicted.message();
      const TensorMap& outputs = predicted.value();
      ASSERT_EQ(outputs.count("x_clean"), 1u);
      ASSERT_EQ(outputs.count("score"), 1u);
      EXPECT_EQ(outputs.at("x_clean").rows, c.rows);
      EXPECT_EQ(outputs.at("x_clean").cols, 3);
      EXPECT_EQ(elements_of<float>(outputs.at("x_clean")), c.expected.x_clean)
          << threads << " threads, " << c.rows << " rows";
      EXPECT_EQ(elements_of<float>(outputs.at("score")), c.expected.score)
          << threads << " threads, " << c.rows << " rows";
    }
  }
}

// b<i>(v) = add(b<i+1>(v), b<i+1>(v)) for i < levels and b<levels>(v) = v, applied by a Compute
// node that a warm-up case runs.
std::string doubling_model(int levels) {
  std::string text = R"(
    inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 1] } }
    outputs { name: "y" type { dtype: FLOAT32 shape: [-1, 1] } }
    nodes { name: "run" domain: "zyvo.functions" op: "Compute" outputs { name: "y" }
            attributes { name: "expr" expr { apply { function: "b0"
                                                     arguments { ref { value: "x" } } } } } }
    tensor_entries { id: "case_x" dense { name: "x" type { dtype: FLOAT32 shape: [1, 1] }
                                          float32_data { values: [1] } } }
    warmup { cases { inputs { id: "case_x" } } }
  )";
  for (int i = 0; i < levels; ++i) {
    const std::string next = "b" + std::to_string(i + 1);
    text += "functions { name: \"b" + std::to_string(i) +
            "\" parameters { name: \"v\" } body { apply { function: \"add\""
            " arguments { apply { function: \"" +
            next +
            "\" arguments { ref { value: \"v\" } } } }"
            " arguments { apply { function: \"" +
            next +
            "\" arguments { ref { value: \"v\" } } } }"
            " } } }\n";
  }
  text += "functions { name: \"b" + std::to_string(levels) +
          "\" parameters { name: \"v\" } body { ref { value: \"v\" } } }\n";
  return text;
}

TEST(ExpressionModels, AWarmUpThatHitsABoundFailsTheLoadWithItsMessage) {
  const auto runaway = Model::load(fixture("runaway_recursion"), options_with(1));
  ASSERT_FALSE(runaway.ok());
  EXPECT_NE(runaway.message().find("function 'loop': user-function calls nested deeper than 256"),
            std::string::npos)
      << runaway.message();

  // Functions that each call the next twice: every evaluation passes the bound on its calls, so
  // the model is refused, with or without its warm-up, with the node's name and the message its
  // every request would get.
  zyvo::ZYVOModel message;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(doubling_model(40), &message));
  const std::string bytes = message.SerializeAsString();
  LoadOptions no_warmup = options_with(1);
  no_warmup.run_warmup = false;
  for (const LoadOptions& options : {options_with(1), no_warmup}) {
    const auto exponential = Model::load(bytes.data(), bytes.size(), options);
    ASSERT_FALSE(exponential.ok());
    EXPECT_EQ(exponential.status().code(), ErrorCode::RUNTIME_ERROR);
    EXPECT_EQ(exponential.message(),
              "zyvo: node 'run': function 'b40': more than 65536 user-function calls in one "
              "evaluation");
  }
}

// Models whose Compute node applies a function that its evaluation cannot resolve, in its own
// expression or in a user function it calls, are refused at load with the node's name and the
// run's message; a user function that no node calls is never evaluated, and its names are not
// judged.
TEST(ExpressionModels, FunctionsThatEveryRunWouldFailOnRefuseTheModel) {
  const std::string io = R"(
    inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 1] } }
    outputs { name: "y" type { dtype: FLOAT32 shape: [-1, 1] } }
  )";
  // A Compute node "run" applying `function` to x.
  const auto compute = [](const std::string& function, const std::string& more = "") {
    return "nodes { name: \"run\" domain: \"zyvo.functions\" op: \"Compute\" "
           "outputs { name: \"y\" } attributes { name: \"expr\" expr { apply { function: \"" +
           function + "\" arguments { ref { value: \"x\" } } " + more + "} } } }\n";
  };
  const std::string functions = R"(
    functions { name: "twice" parameters { name: "v" }
                body { apply { function: "multiply" arguments { ref { value: "v" } }
                                                   arguments { literal { double_value: 2 } } } } }
    functions { name: "natural" parameters { name: "v" }
                body { apply { function: "ln" arguments { ref { value: "v" } } } } }
    functions { name: "ping" parameters { name: "v" }
                body { apply { function: "pong" arguments { ref { value: "v" } } } } }
    functions { name: "pong" parameters { name: "v" }
                body { apply { function: "ping" arguments { ref { value: "v" } } } } }
  )";
  struct Case {
    const char* label;
    std::string nodes;
    std::string message;  // empty: loads, and answers y = 2x
  } cases[] = {
      {"a user function", compute("twice"), ""},
      {"an unknown function in a called body", compute("natural"),
       "zyvo: node 'run': unknown expression function 'ln'"},
      {"a user function given two arguments", compute("twice", "arguments { literal {} } "),
       "zyvo: node 'run': function 'twice' expects 1 argument(s), got 2"},
      {"functions calling each other", compute("ping"),
       "zyvo: node 'run': function 'ping': user-function calls nested deeper than 256"},
      {"a user function under the namespace prefix", compute("zyvo.functions.twice"),
       "zyvo: node 'run': unknown expression function 'zyvo.functions.twice'"},
  };
  for (const Case& c : cases) {
    zyvo::ZYVOModel message;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(io + functions + c.nodes, &message))
        << c.label;
    const std::string bytes = message.SerializeAsString();
    const auto loaded = Model::load(bytes.data(), bytes.size(), options_with(1));
    if (!c.message.empty()) {
      ASSERT_FALSE(loaded.ok()) << c.label;
      EXPECT_EQ(loaded.message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << c.label << ": " << loaded.message();
    TensorMap inputs;
    inputs["x"] = Tensor::from_floats(2, 1, {1, -3});
    const auto predicted = loaded.value()->predict(inputs, {});
    ASSERT_TRUE(predicted.ok()) << c.label << ": " << predicted.message();
    EXPECT_EQ(elements_of<float>(predicted.value().at("y")), (std::vector<float>{2, -6}))
        << c.label;
  }
}

}  // namespace
}  // namespace expression_models_test
