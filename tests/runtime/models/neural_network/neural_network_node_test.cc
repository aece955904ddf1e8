/*
 * Runs small networks through the factories and execute, in float and double, and checks what
 * lands in the value store. The first group fixes how the number of output names chooses between
 * raw scores, a label with probabilities, and one column per name. The second compares whole
 * batches with single rows and with a long double forward pass written independently of the node.
 * The last checks that a wrong input width is refused with a status.
 */
#include "runtime/models/neural_network/neural_network_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace neural_network_node_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::kDataTypeOfValue;
using ::zyvo::rt::testing::StatusIs;
using ::zyvo::rt::testing::typed_tensor;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The weights are stored by unit: the weight from input i to unit o is at o * n_in + i. An empty
// bias stands for zeros.
struct Layer {
  std::vector<double> weights, bias;
  Activation activation;
  int n_in, n_out;
};

// Converts the layers to the precision of T and picks the matching factory by its size. The
// network takes its input width from the first layer and its output width from the last; without
// layers both are 0.
template <typename T>
std::unique_ptr<NeuralNetworkNode> make_node(const std::vector<Layer>& layers,
                                             std::vector<std::string> outputs) {
  std::vector<NNLayerData<T>> records;
  for (const Layer& l : layers) {
    records.push_back({std::vector<T>(l.weights.begin(), l.weights.end()),
                       std::vector<T>(l.bias.begin(), l.bias.end()), l.activation, l.n_in,
                       l.n_out});
  }
  const int features = layers.empty() ? 0 : layers.front().n_in;
  const int outputs_count = layers.empty() ? 0 : layers.back().n_out;
  std::unique_ptr<NeuralNetworkNode> node;
  if constexpr (sizeof(T) == 8) {
    node = make_neural_network_node_f64(std::move(records), features, outputs_count);
  } else {
    node = make_neural_network_node(std::move(records), features, outputs_count);
  }
  node->inputs = {"x"};
  node->outputs = std::move(outputs);
  return node;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// A label is expected as INT64 in both precisions, other outputs in the type of T.
struct Expected {
  std::string name;
  bool is_label;
  int rows, cols;
  std::vector<double> values;
};

template <typename T>
class NeuralNetworkNodeTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NeuralNetworkNodeTest, Precisions);

// One name receives the scores of the last layer as they are. Two names receive a label and
// probabilities, where a single logistic unit is widened to the pair [1 - p, p]. Three names
// receive one column each, as far as there are units.
TYPED_TEST(NeuralNetworkNodeTest, OutputsFollowTheNameCount) {
  using T = TypeParam;
  const double e = std::exp(1.0);
  // The unit computes x0 - x1 + 0.5, so (0, 0.5) lands exactly on p = 0.5, the border that has to
  // give label 1.
  const Layer kLogisticUnit = {{1, -1}, {0.5}, Activation::LOGISTIC, 2, 1};
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    std::vector<std::string> outputs;
    int rows;
    std::vector<double> x;
    std::vector<Expected> expected;
  };
  // In the relu, tanh and identity case, the second row (0.25, -0.25) becomes 0.25 and 0.25 after
  // the ReLU, sums to 0.5 and ends as 1 + 2 * tanh(0.5). The first row's NaN reaches both units,
  // since NaN * 0 is NaN, and both become 0, which leaves the bias of 1.
  const std::vector<Case> cases = {
      {"no layers, two names: label 0 and no probabilities",
       {},
       {"label", "p"},
       3,
       {1, 2, 3},
       {{"label", true, 3, 1, {0, 0, 0}}, {"p", false, 3, 0, {}}}},
      {"no layers, one name", {}, {"s"}, 2, {1, 2}, {{"s", false, 2, 0, {}}}},
      // Pre-activations 0, 1.5, -0.5: probabilities [1 - p, p], p >= 0.5 gives 1.
      {"one logistic unit, two names",
       {kLogisticUnit},
       {"label", "p"},
       3,
       {0, 0.5, 1, 0, 0, 1},
       {{"label", true, 3, 1, {1, 1, 0}},
        {"p",
         false,
         3,
         2,
         {0.5, 0.5, 1 - sigmoid(1.5), sigmoid(1.5), 1 - sigmoid(-0.5), sigmoid(-0.5)}}}},
      {"one logistic unit, one name: never a pair",
       {kLogisticUnit},
       {"p"},
       2,
       {0, 0.5, 1, 0},
       {{"p", false, 2, 1, {0.5, sigmoid(1.5)}}}},
      {"one logistic unit, equal names keep the label",
       {kLogisticUnit},
       {"y", "y"},
       1,
       {0, 0.5},
       {{"y", true, 1, 1, {1}}}},
      // Softmax over [x0, x1, x1]: ties give the lower index.
      {"softmax units, two names",
       {{{1, 0, 0, 1, 0, 1}, {}, Activation::SOFTMAX, 2, 3}},
       {"label", "p"},
       2,
       {1, 0, 0, 1},
       {{"label", true, 2, 1, {0, 1}},
        {"p",
         false,
         2,
         3,
         {e / (e + 2), 1 / (e + 2), 1 / (e + 2), 1 / (1 + 2 * e), e / (1 + 2 * e),
          e / (1 + 2 * e)}}}},
      // ReLU turns the NaN of the first row into 0; tanh and identity follow.
      {"relu, tanh, identity",
       {{{1, 0, 0, -1}, {}, Activation::RELU, 2, 2},
        {{1, 1}, {0}, Activation::TANH, 2, 1},
        {{2}, {1}, Activation::IDENTITY, 1, 1}},
       {"s"},
       3,
       {kNaN, 0.5, 0.25, -0.25, -3, -1},
       {{"s", false, 3, 1, {1, 1 + 2 * std::tanh(0.5), 1 + 2 * std::tanh(1)}}}},
      // The second layer reads the first of the first layer's three units.
      {"a layer reading fewer values than the previous one has",
       {{{1, 2, 3}, {0, 0, 0}, Activation::IDENTITY, 1, 3}, {{10}, {}, Activation::IDENTITY, 1, 1}},
       {"s"},
       2,
       {1, 2},
       {{"s", false, 2, 1, {10, 20}}}},
      {"a last layer without weights has no outputs",
       {{{1, 1}, {}, Activation::IDENTITY, 2, 1}, {{}, {}, Activation::IDENTITY, 0, 0}},
       {"label", "p"},
       1,
       {1, 2},
       {{"label", true, 1, 1, {0}}, {"p", false, 1, 0, {}}}},
      {"a first layer without inputs takes any width",
       {{{}, {0.25, 0.75}, Activation::IDENTITY, 0, 2}},
       {"a", "b", "c"},
       1,
       {5, 6, 7},
       {{"a", false, 1, 1, {0.25}}, {"b", false, 1, 1, {0.75}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = make_node<T>(c.layers, c.outputs);
    ValueStore store;
    // The width follows from the value count, so a case lists its rows flat. The inputs are floats
    // for double models too; the values used are exact in float, so the tight tolerance for double
    // still holds.
    store.values["x"] = typed_tensor<float>(c.rows, static_cast<int>(c.x.size()) / c.rows, c.x);
    const Status status = node->execute(store, c.rows);
    ASSERT_TRUE(status.ok()) << status.message();
    for (const Expected& ex : c.expected) {
      // Stops before the lookup, as at() would throw for a missing name.
      ASSERT_EQ(store.values.count(ex.name), 1u) << ex.name;
      const Tensor& t = store.values.at(ex.name);
      EXPECT_EQ(t.dtype, ex.is_label ? DataType::INT64 : kDataTypeOfValue<T>) << ex.name;
      EXPECT_EQ(t.rows, ex.rows) << ex.name;
      EXPECT_EQ(t.cols, ex.cols) << ex.name;
      const std::vector<double> got = elements_of(t);
      ASSERT_EQ(got.size(), ex.values.size()) << ex.name;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], ex.values[i], sizeof(T) == 8 ? 1e-15 : 1e-6) << ex.name << " @" << i;
      }
    }
    // The one case that names "c" has two units, so there is no column for it and the name must
    // stay out of the store.
    EXPECT_EQ(store.values.count("c"), 0u);
  }
}

// A scalar forward pass in long double over the layers as the file gives them.
std::vector<long double> forward(const std::vector<Layer>& layers, std::vector<long double> a) {
  // The input may be longer than n_in; a layer then reads its first n_in values, as the node is
  // expected to do.
  for (const Layer& l : layers) {
    std::vector<long double> z(l.n_out);
    for (int o = 0; o < l.n_out; ++o) {
      z[o] = l.bias.empty() ? 0 : l.bias[o];
      for (int i = 0; i < l.n_in; ++i)
        z[o] += static_cast<long double>(l.weights[o * l.n_in + i]) * a[i];
      switch (l.activation) {
        case Activation::LOGISTIC:
          z[o] = 1 / (1 + std::exp(-z[o]));
          break;
        case Activation::TANH:
          z[o] = std::tanh(z[o]);
          break;
        case Activation::RELU:
          // The comparison is false for NaN, so NaN becomes 0 here as well.
          z[o] = z[o] > 0 ? z[o] : 0;
          break;
        // Identity needs no step. Softmax waits until the sums of all units are known.
        default:
          break;
      }
    }
    if (l.activation == Activation::SOFTMAX) {
      // Subtracting the largest sum makes the greatest exponent 0, so the exponentials cannot
      // overflow; the common factor cancels in the division. This reads z[0], so a softmax layer
      // needs at least one unit.
      long double m = z[0], s = 0;
      for (long double v : z) m = v > m ? v : m;
      // Replaces each value by its exponential and adds it up in the same pass; the next loop
      // divides by that sum.
      for (long double& v : z) s += (v = std::exp(v - m));
      for (long double& v : z) v /= s;
    }
    a = std::move(z);
  }
  return a;
}

// Odd layer widths and row counts: every partial block of rows and units, batches larger than one
// chunk. The batch and each row on its own give the same bits, and both are close to the exact
// forward pass.
TYPED_TEST(NeuralNetworkNodeTest, BatchesAndSingleRowsAgreeWithTheExactForwardPass) {
  using T = TypeParam;
  // One fixed seed serves weights and inputs in turn, so adding a network or a row count changes
  // the data of those that follow.
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> dist(-1, 1);
  auto layer = [&](int n_in, int n_out, Activation activation) {
    Layer l{{}, {}, activation, n_in, n_out};
    // Rounded to T before being kept in double, so the exact pass uses the very weights the node
    // holds. Otherwise the rounding of the weights would count as an error of the node.
    for (int i = 0; i < n_in * n_out; ++i) l.weights.push_back(static_cast<T>(dist(rng)));
    for (int o = 0; o < n_out; ++o) l.bias.push_back(static_cast<T>(dist(rng)));
    return l;
  };
  const std::vector<std::vector<Layer>> networks = {
      {layer(5, 7, Activation::RELU), layer(7, 3, Activation::SOFTMAX)},
      {layer(13, 17, Activation::TANH), layer(17, 9, Activation::LOGISTIC),
       layer(9, 1, Activation::IDENTITY)},
      {layer(50, 100, Activation::RELU), layer(100, 64, Activation::RELU),
       layer(64, 3, Activation::SOFTMAX)},
  };
  for (const auto& layers : networks) {
    const int features = layers.front().n_in;
    const int outputs = layers.back().n_out;
    const auto node = make_node<T>(layers, {"s"});
    // 1500 rows of 50 features in double precision are scored in several blocks of rows.
    for (int rows : {1, 5, 6, 7, 203, 1500}) {
      SCOPED_TRACE(std::to_string(features) + " features, " + std::to_string(rows) + " rows");
      std::vector<double> x;
      // Rounded to float because the input tensor is float; the exact pass must start from the
      // same numbers.
      for (int i = 0; i < rows * features; ++i) x.push_back(static_cast<float>(dist(rng)));
      ValueStore store;
      store.values["x"] = typed_tensor<float>(rows, features, x);
      ASSERT_TRUE(node->execute(store, rows).ok());
      const Tensor batch = store.values.at("s");
      // The shape is settled first because the loops below index the batch by these counts.
      ASSERT_EQ(batch.rows, rows);
      ASSERT_EQ(batch.cols, outputs);
      for (int r = 0; r < rows; ++r) {
        // Cuts row r out of the flat input, to be scored again as a batch of one.
        std::vector<double> row(x.begin() + r * features, x.begin() + (r + 1) * features);
        ValueStore one;
        one.values["x"] = typed_tensor<float>(1, features, row);
        ASSERT_TRUE(node->execute(one, 1).ok());
        const std::vector<long double> exact =
            forward(layers, std::vector<long double>(row.begin(), row.end()));
        for (int o = 0; o < outputs; ++o) {
          // Exact equality, without a tolerance: a row's result may not depend on its position in
          // the batch or on how many rows come with it.
          EXPECT_EQ(one.values.at("s").get(0, o), batch.get(r, o)) << "row " << r;
          // The tolerances are wider than in the small cases above, since rounding adds up over as
          // many as 100 inputs per unit and three layers.
          EXPECT_NEAR(batch.get(r, o), static_cast<double>(exact[o]), sizeof(T) == 8 ? 1e-13 : 1e-5)
              << "row " << r << " output " << o;
        }
      }
    }
  }
}

// Tries an empty row and widths one below and one above the 3 features the model expects. The
// failure comes back as a status, with both widths in the message, and not as an exception.
TYPED_TEST(NeuralNetworkNodeTest, AnInputOfAnotherWidthIsRefused) {
  using T = TypeParam;
  const auto node = make_node<T>({{{1, 1, 1}, {}, Activation::IDENTITY, 3, 1}}, {"s"});
  for (int width : {0, 2, 4}) {
    ValueStore store;
    store.values["x"] = typed_tensor<float>(1, width, std::vector<double>(width, 1.0));
    const Status status = node->execute(store, 1);
    ASSERT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT,
                                 "zyvo: neural network model input has " + std::to_string(width) +
                                     " features, model expects 3"))
        << width;
  }
}

}  // namespace
}  // namespace neural_network_node_test
}  // namespace zyvo::rt::impl
