// A one-hot encoder into a linear body runs as one node that scores each row from the columns of
// its ones. Over generated encoders (text and numbers, one input or one per group, groups of no
// category, unknown and awkward values) and bodies (both precisions, every post-transform,
// classifier pairs, weights whose sums show any change of order), the fused list answers with the
// two nodes' bits and refuses with their messages; it is made only where nothing else reads the
// indicators and the weights are finite. Through Model::predict the indicators are never made.
#include "runtime/loader/one_hot_linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/graph/run_work.h"
#include "runtime/graph/value_store.h"
#include "support/prediction_peak.h"
#include "support/same_answer.h"
#include "support/wide_models.h"

namespace zyvo::rt::impl {
namespace one_hot_linear_test {
namespace {

namespace wide = ::zyvo::rt::testing::wide;
using ::zyvo::rt::testing::predict_for_peak;
using ::zyvo::rt::testing::PredictionPeak;
using ::zyvo::rt::testing::same_bits;
using NodeList = std::vector<std::unique_ptr<GraphNode>>;

struct Encoder {
  bool text = true;
  bool multi_input = false;
  std::vector<int32_t> counts;  // categories per group
};

// Category k of a group is "g<group>:<k>" as text, k as a number.
std::unique_ptr<OHENode> encoder_node(const Encoder& spec) {
  auto node = std::make_unique<OHENode>();
  node->multi_input = spec.multi_input;
  node->name = "ohe";
  int32_t width = 0;
  for (size_t g = 0; g < spec.counts.size(); ++g) {
    std::unordered_map<std::string, int32_t> index;
    for (int32_t k = 0; spec.text && k < spec.counts[g]; ++k) {
      index.emplace("g" + std::to_string(g) + ":" + std::to_string(k), k);
    }
    node->category_index.push_back(std::move(index));
    node->category_count.push_back(spec.counts[g]);
    width += spec.counts[g];
    if (spec.multi_input) node->inputs.push_back("x" + std::to_string(g));
  }
  if (!spec.multi_input) node->inputs = {"x"};
  node->total_width = width;
  node->outputs = {"hot"};
  return node;
}

// Rows of each group's values: known categories, unknown ones and, as numbers, -0.5, NaN,
// infinities and values past the count.
TensorMap encoder_inputs(const Encoder& spec, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  const size_t groups = spec.counts.size();
  std::vector<std::vector<std::string>> texts(groups);
  std::vector<std::vector<float>> numbers(groups);
  const float awkward[] = {-0.5f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), -1.0f, 1e9f};
  for (int r = 0; r < rows; ++r) {
    for (size_t g = 0; g < groups; ++g) {
      const int32_t count = spec.counts[g];
      const int32_t k = static_cast<int32_t>(rng() % static_cast<unsigned>(count + 2));
      const bool unknown = k >= count || rng() % 10 == 0;
      texts[g].push_back(unknown ? "other" : "g" + std::to_string(g) + ":" + std::to_string(k));
      numbers[g].push_back(unknown ? awkward[rng() % 5] : static_cast<float>(k) + 0.25f);
    }
  }
  TensorMap inputs;
  const auto column = [&](size_t g) {
    return spec.text ? Tensor::from_strings(rows, 1, texts[g])
                     : Tensor::from_floats(rows, 1, numbers[g]);
  };
  if (spec.multi_input) {
    for (size_t g = 0; g < groups; ++g) inputs["x" + std::to_string(g)] = column(g);
    return inputs;
  }
  if (spec.text) {
    std::vector<std::string> cells;
    for (int r = 0; r < rows; ++r) {
      for (size_t g = 0; g < groups; ++g) cells.push_back(texts[g][static_cast<size_t>(r)]);
    }
    inputs["x"] = Tensor::from_strings(rows, static_cast<int>(groups), std::move(cells));
  } else {
    std::vector<float> cells;
    for (int r = 0; r < rows; ++r) {
      for (size_t g = 0; g < groups; ++g) cells.push_back(numbers[g][static_cast<size_t>(r)]);
    }
    inputs["x"] = Tensor::from_floats(rows, static_cast<int>(groups), std::move(cells));
  }
  return inputs;
}

struct Body {
  bool f64 = false;
  PostTransform post = PostTransform::IDENTITY;
  int outputs = 1;  // coefficient rows
  bool intercept = true;
  bool classifier = false;  // a label and probabilities, else the scores under one name
  double poison = 0;        // a weight put in the middle: 0 for none, else inf or NaN
};

// Weights that make the order of additions show: signed zeros, denormals and magnitudes far
// apart.
template <typename T>
std::vector<T> weights(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const T kinds[] = {T(0),    -T(0),    std::numeric_limits<T>::denorm_min(),
                     T(1e20), -T(1e20), T(-3.25)};
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<T> w(n);
  for (T& v : w) v = rng() % 3 == 0 ? kinds[rng() % 6] : static_cast<T>(dist(rng));
  return w;
}

template <typename T>
std::unique_ptr<LinearNode> body_node(const Body& spec, int features, unsigned seed) {
  std::vector<T> coefficients =
      weights<T>(static_cast<size_t>(features) * static_cast<size_t>(spec.outputs), seed);
  if (spec.poison != 0) coefficients[coefficients.size() / 2] = static_cast<T>(spec.poison);
  std::vector<T> intercept;
  if (spec.intercept) intercept = weights<T>(static_cast<size_t>(spec.outputs), seed + 1);
  std::unique_ptr<LinearNode> node;
  if constexpr (sizeof(T) == 8) {
    node = make_linear_node_f64(std::move(coefficients), std::move(intercept), spec.post, features,
                                spec.outputs);
  } else {
    node = make_linear_node(std::move(coefficients), std::move(intercept), spec.post, features,
                            spec.outputs);
  }
  node->name = "body";
  node->inputs = {"hot"};
  node->outputs = spec.classifier ? std::vector<std::string>{"label", "probabilities"}
                                  : std::vector<std::string>{"score"};
  return node;
}

NodeList encoder_and_body(const Encoder& encoder, const Body& body, unsigned seed) {
  NodeList nodes;
  auto one_hot = encoder_node(encoder);
  const int features = one_hot->total_width;
  nodes.push_back(std::move(one_hot));
  if (body.f64) {
    nodes.push_back(body_node<double>(body, features, seed));
  } else {
    nodes.push_back(body_node<float>(body, features, seed));
  }
  return nodes;
}

struct NodesRun {
  std::string error;  // what a node threw, or a failed status's message
  TensorMap values;
};

NodesRun run_nodes(const NodeList& nodes, const TensorMap& inputs, int rows) {
  ValueStore store;
  store.values = inputs;
  NodesRun run;
  try {
    for (const auto& n : nodes) {
      const Status status = n->execute(store, rows);
      if (!status.ok()) {
        run.error = status.message();
        break;
      }
    }
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  run.values = std::move(store.values);
  return run;
}

// The list fused for a model that answers `answered` answers as the two nodes do, refusals
// included; the fused list.
NodeList expect_same_answers(const std::function<NodeList()>& make, const TensorMap& inputs,
                             int rows, const std::vector<std::string>& answered,
                             const std::vector<std::string>& function_columns = {}) {
  NodeList fused = make();
  fuse_one_hot_linear_bodies(fused, answered, function_columns);
  const NodesRun want = run_nodes(make(), inputs, rows);
  const NodesRun got = run_nodes(fused, inputs, rows);
  EXPECT_EQ(got.error, want.error);
  if (want.error.empty() && got.error.empty()) {
    for (const std::string& name : answered) {
      EXPECT_TRUE(same_bits(got.values.at(name), want.values.at(name))) << name;
    }
  }
  return fused;
}

bool is_fused(const NodeList& nodes) {
  return nodes.size() == 1 && dynamic_cast<const OneHotLinearNode*>(nodes[0].get()) != nullptr;
}

const std::vector<std::pair<std::string, Encoder>>& encoders() {
  static const std::vector<std::pair<std::string, Encoder>> all = {
      {"one text group of 1", {true, false, {1}}},
      {"one text group of 7", {true, false, {7}}},
      {"one text group of 1,000", {true, false, {1000}}},
      {"three number groups, one of none", {false, false, {33, 0, 40}}},
      {"text groups, an input each", {true, true, {5, 17, 64, 3}}},
      {"number groups, an input each", {false, true, {16, 31}}},
  };
  return all;
}

const std::vector<std::pair<std::string, Body>>& bodies() {
  static const std::vector<std::pair<std::string, Body>> all = {
      {"float scores", {false, PostTransform::IDENTITY, 1, true, false}},
      {"double scores, no intercept", {true, PostTransform::IDENTITY, 1, false, false}},
      {"float sigmoid", {false, PostTransform::SIGMOID, 1, true, false}},
      {"double binary sigmoid classifier", {true, PostTransform::SIGMOID_BINARY, 1, true, true}},
      {"float softmax classifier of three", {false, PostTransform::SOFTMAX, 3, true, true}},
      {"double logit of two", {true, PostTransform::LOGIT, 2, true, false}},
  };
  return all;
}

std::vector<std::string> answers_of(const Body& body) {
  return body.classifier ? std::vector<std::string>{"label", "probabilities"}
                         : std::vector<std::string>{"score"};
}

TEST(OneHotLinear, AFusedEncoderAndBodyGiveTheirBits) {
  unsigned seed = 1;
  for (const auto& [encoder_what, encoder] : encoders()) {
    for (const auto& [body_what, body] : bodies()) {
      SCOPED_TRACE(encoder_what + ", " + body_what);
      ++seed;
      const auto make = [&] { return encoder_and_body(encoder, body, seed); };
      for (const int rows : {0, 1, 5, 300}) {
        const TensorMap inputs = encoder_inputs(encoder, rows, seed + rows);
        EXPECT_TRUE(is_fused(expect_same_answers(make, inputs, rows, answers_of(body))));
      }
    }
  }
}

// The load counts a case run of the fused node as it counted the two nodes' runs.
TEST(OneHotLinear, TheLoadCountsWhatItCountedForTheTwo) {
  const ConstantMap constants;
  for (const auto& [encoder_what, encoder] : encoders()) {
    for (const auto& [body_what, body] : bodies()) {
      SCOPED_TRACE(encoder_what + ", " + body_what);
      const auto make = [&] { return encoder_and_body(encoder, body, 3); };
      NodeList fused = make();
      fuse_one_hot_linear_bodies(fused, answers_of(body), {});
      ASSERT_TRUE(is_fused(fused));
      uint64_t counted[2] = {0, 0};
      for (const int which : {0, 1}) {
        WorkScope scope(&constants, 3000, 3);
        for (const auto& [name, value] : encoder_inputs(encoder, 3000, 1)) {
          scope.set(name, value_work(value));
        }
        counted[which] = which == 0 ? scope.count(make()) : scope.count(fused);
      }
      EXPECT_EQ(counted[1], counted[0]);
    }
  }
}

TEST(OneHotLinear, AFusedEncoderRefusesWithItsMessages) {
  const Encoder text{true, false, {4, 9}};
  const auto make = [&] { return encoder_and_body(text, Body{}, 3); };
  struct Case {
    std::string what;
    TensorMap inputs;
    int rows;
  };
  const std::vector<Case> cases = {
      {"fewer rows than the run", encoder_inputs(text, 10, 5), 11},
      {"fewer columns than groups", encoder_inputs(Encoder{true, false, {4}}, 10, 5), 10},
      {"no input of its name", {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(run_nodes(make(), c.inputs, c.rows).error.empty());
    EXPECT_TRUE(is_fused(expect_same_answers(make, c.inputs, c.rows, {"score"})));
  }
}

// The indicators are not made, so their bound (2^31 - 1 elements in a run) is not theirs: a block
// of 1,024 rows over 2^21 + 7 categories is answered, each row as the two nodes answer it alone.
TEST(OneHotLinear, IndicatorsNotMadeAreNotJudged) {
  const Encoder wide{false, false, {(1 << 21) + 7}};
  const auto make = [&] { return encoder_and_body(wide, Body{}, 4); };
  NodeList fused = make();
  fuse_one_hot_linear_bodies(fused, {"score"}, {});
  ASSERT_TRUE(is_fused(fused));
  const NodesRun whole = run_nodes(fused, encoder_inputs(wide, 1024, 8), 1024);
  ASSERT_EQ(whole.error, "");
  EXPECT_NE(run_nodes(make(), encoder_inputs(wide, 1024, 8), 1024).error.find("2147483647"),
            std::string::npos);
  // The first rows of the same generation, through the two nodes.
  const NodesRun first = run_nodes(make(), encoder_inputs(wide, 4, 8), 4);
  ASSERT_EQ(first.error, "");
  const Tensor& all = whole.values.at("score");
  const Tensor& few = first.values.at("score");
  ASSERT_EQ(few.rows, 4);
  EXPECT_EQ(std::memcmp(all.data(), few.data(), 4 * sizeof(float) * few.cols), 0);
}

TEST(OneHotLinear, OnlyIndicatorsNothingElseReadsAreFusedAway) {
  const Encoder encoder{true, false, {6}};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string what;
    std::function<NodeList()> make;
    std::vector<std::string> answered;
    std::vector<std::string> function_columns = {};
  };
  const auto with_body = [&](Body body) {
    return [=] { return encoder_and_body(encoder, body, 9); };
  };
  const std::vector<Case> cases = {
      {"an infinite weight: zero times it is NaN in the body's sum",
       with_body({false, PostTransform::IDENTITY, 1, true, false, inf}),
       {"score"}},
      {"a NaN weight", with_body({true, PostTransform::IDENTITY, 1, true, false, nan}), {"score"}},
      {"answered indicators", with_body(Body{}), {"score", "hot"}},
      {"indicators the model's user functions read", with_body(Body{}), {"score"}, {"hot"}},
      {"indicators another node reads too",
       [&] {
         NodeList nodes = encoder_and_body(encoder, Body{}, 9);
         auto again = body_node<float>(Body{}, 6, 10);
         again->outputs = {"again"};
         nodes.push_back(std::move(again));
         return nodes;
       },
       {"score", "again"}},
      {"a body of other features than the indicators",
       [&] {
         NodeList nodes = encoder_and_body(encoder, Body{}, 9);
         nodes[1]->inputs = {"x_numbers"};
         return nodes;
       },
       {"score"}},
      {"a body of more features than the encoder's columns",
       [&] {
         NodeList nodes;
         nodes.push_back(encoder_node(encoder));
         nodes.push_back(body_node<float>(Body{}, 7, 9));
         return nodes;
       },
       {"score"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorMap inputs = encoder_inputs(encoder, 40, 2);
    inputs["x_numbers"] = Tensor::from_floats(40, 6, std::vector<float>(240, 0.5f));
    const NodeList kept = expect_same_answers(c.make, inputs, 40, c.answered, c.function_columns);
    EXPECT_EQ(kept.size(), c.make().size());
    EXPECT_FALSE(is_fused(kept));
  }
}

// Through Model::predict on one thread: the text one-hot of 10,000 categories into a linear body
// answers as it does with its indicators answered too (which keeps them made), and never holds
// them: its working memory stays below one block's indicators.
TEST(OneHotLinear, APredictionNeverMakesTheIndicators) {
  const TensorMap request = wide::categories(2000, 10000, true);
  uint64_t peaks[2] = {0, 0};
  std::string answers[2];
  for (const int made : {0, 1}) {
    zyvo::ZYVOModel model = wide::one_hot(10000, true, true);
    if (made) {
      auto* hot = model.add_outputs();
      hot->set_name("hot");
      hot->mutable_type()->set_dtype(zyvo::FLOAT32);
      hot->mutable_type()->add_shape(-1);
      hot->mutable_type()->add_shape(10000);
    }
    const PredictionPeak run = predict_for_peak(model, request, "score");
    peaks[made] = run.peak;
    answers[made] = run.bytes;
  }
  EXPECT_TRUE(answers[0] == answers[1]);
  const uint64_t block_of_indicators = uint64_t{1024} * 10000 * sizeof(float);
  EXPECT_LT(peaks[0], block_of_indicators / 10);
  EXPECT_GT(peaks[1], block_of_indicators / 2);
}

}  // namespace
}  // namespace one_hot_linear_test
}  // namespace zyvo::rt::impl
