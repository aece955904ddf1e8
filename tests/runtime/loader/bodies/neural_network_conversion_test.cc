// Conversion of neural-network bodies: layer records from weights, bias and activation, the
// precision chosen by the first layer, and the networks refused at load.
#include "runtime/loader/bodies/neural_network_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/neural_network/neural_network_node.h"

namespace zyvo::rt::impl {
namespace neural_network_conversion_test {
namespace {

// Goes through the general node conversion, not the neural-network converter itself, with an empty
// constant map and the caller's tensor entries. The node name 'm' reappears in the messages that
// the refusal test expects.
std::unique_ptr<GraphNode> convert(const std::string& body, const DenseEntryMap& entries) {
  ConstantMap constants;
  return convert_node_impl(parse_text<zyvo::Node>("name: 'm' neural_network { " + body + " }"),
                           constants, entries);
}

// Runs one row through the network in its own precision, because the buffers handed to compute
// must match dtype(). A float network gets its inputs narrowed and its results widened to double,
// so expected values have to be written with float rounding, as in 0.1f * 0.1f. The row must hold
// n_features() values.
std::vector<double> scores(const NeuralNetworkNode::Impl& impl, const std::vector<double>& row) {
  std::vector<double> out(impl.n_outputs());
  if (impl.dtype() == DataType::FLOAT64) {
    impl.compute(row.data(), 1, out.data());
    return out;
  }
  const std::vector<float> x(row.begin(), row.end());
  std::vector<float> result(impl.n_outputs());
  impl.compute(x.data(), 1, result.data());
  return std::vector<double>(result.begin(), result.end());
}

// A layer of shape [n_out, n_in] with float32 or float64 weights.
std::string layer(const std::string& shape, const std::string& values, const std::string& extra,
                  bool f64 = false) {
  return "layers { weights { tensor { type { " + std::string(f64 ? "dtype: FLOAT64 " : "") +
         "shape: " + shape + " } " + (f64 ? "float64_data" : "float32_data") +
         " { values: " + values + " } } } " + extra + " }";
}

TEST(NeuralNetworkConvertTest, LayersPrecisionAndActivations) {
  // The entry map holds a pointer to this tensor, so the tensor must stay alive while the
  // conversions below use the map.
  zyvo::Tensor entry =
      parse_text<zyvo::Tensor>("type { shape: [1, 2] } float32_data { values: [2, -1] }");
  const DenseEntryMap entries = {{"w", &entry}};
  struct Case {
    std::string body;
    DataType dtype;
    int features, outputs;
    std::vector<double> row, want;
  };
  // In the row that uses 'w', weights [2, -1] on inputs {1, 1} with bias 1 give 2 - 1 + 1 = 2. In
  // the softmax row both units score 3 and so share 0.5 each. In the last row the first layer
  // takes weights 1 and 2 and ignores the surplus 3 and the third bias; the next layer reads only
  // the first unit, so the result is 10 x 1 = 10.
  const std::vector<Case> cases = {
      {"", DataType::FLOAT32, 0, 0, {}, {}},
      {"layers { weights { tensor_ref { id: 'w' } } bias { tensor { float32_data { values: [1] } "
       "} } }",
       DataType::FLOAT32,
       2,
       1,
       {1, 1},
       {2}},
      // The first layer decides the precision of the whole network.
      {layer("[1, 1]", "[0.1]", "", true) + layer("[1, 1]", "[0.1]", ""),
       DataType::FLOAT64,
       1,
       1,
       {1},
       {0.1 * static_cast<double>(0.1f)}},
      {layer("[1, 1]", "[0.1]", "") + layer("[1, 1]", "[0.1]", "", true),
       DataType::FLOAT32,
       1,
       1,
       {1},
       {0.1f * 0.1f}},
      // Activations: file values 2..5 are logistic, tanh, ReLU and softmax; others identity.
      {layer("[1, 1]", "[-1]", "activation: RELU"), DataType::FLOAT32, 1, 1, {1}, {0}},
      {layer("[1, 1]", "[-1]", "activation: 42"), DataType::FLOAT32, 1, 1, {1}, {-1}},
      {layer("[1, 1]", "[0]", "activation: LOGISTIC"), DataType::FLOAT32, 1, 1, {1}, {0.5}},
      {layer("[1, 1]", "[0]", "activation: TANH"), DataType::FLOAT32, 1, 1, {1}, {0}},
      {layer("[2, 1]", "[1, 1]", "activation: SOFTMAX"), DataType::FLOAT32, 1, 2, {3}, {0.5, 0.5}},
      // Weights that do not resolve, or are not two-dimensional: no inputs and no units.
      {"layers { weights { tensor_ref { id: 'absent' } } }", DataType::FLOAT32, 0, 0, {}, {}},
      {layer("[2]", "[1, 2]", "", true), DataType::FLOAT64, 0, 0, {}, {}},
      {layer("[1, 2]", "[1, 2]", "") + "layers { }", DataType::FLOAT32, 2, 0, {1, 1}, {}},
      // Longer lists stay legal; a later layer may read fewer values than the previous has.
      {layer("[2, 1]", "[1, 2, 3]", "bias { tensor { float32_data { values: [0, 0, 5] } } }") +
           layer("[1, 1]", "[10]", ""),
       DataType::FLOAT32,
       1,
       1,
       {1},
       {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto node = convert(c.body, entries);
    // The pointer form of the cast gives null for another node type, and the assertion then stops
    // the test before the dereference.
    const auto* network = dynamic_cast<const NeuralNetworkNode*>(node.get());
    ASSERT_NE(network, nullptr);
    const NeuralNetworkNode::Impl& impl = network->impl();
    EXPECT_EQ(impl.dtype(), c.dtype);
    EXPECT_EQ(impl.n_features(), c.features);
    EXPECT_EQ(impl.n_outputs(), c.outputs);
    // A network without units returns an empty list here, which is what the rows with an empty
    // want expect.
    const std::vector<double> got = scores(impl, c.row);
    // The sizes must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.want.size());
    // Float results were widened exactly, so this comparison at double tolerance still shows a
    // difference of one float step.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
  }
}

TEST(NeuralNetworkConvertTest, NetworksThatCannotRunAreRefused) {
  const DenseEntryMap entries;
  // Shared start of the messages; the rows add a layer index and, for a shape, the name of the
  // list concerned.
  const std::string node = "zyvo: neural network node 'm'";
  struct Case {
    std::string body;
    std::string message;
  };
  // Each row breaks one rule: 4294967296 is 2^32 and does not fit a 32-bit dimension, and weights
  // and bias must not be shorter than the shape needs. A layer may not read more inputs than the
  // layer before has units, so 3 against 2 fails, and so does 1 against the 0 units of an empty
  // layer. In the last row 100000000 x 0 needs no weights, so the list length passes, and only the
  // size of the unit buffer, 100000000 x 4 bytes, stops it.
  const std::vector<Case> cases = {
      {layer("[-1, 2]", "[]", ""),
       node + " layer 0 weights: shape -1x2 has a dimension out of range"},
      {layer("[1, 1]", "[1]", "") + layer("[1, 4294967296]", "[]", ""),
       node + " layer 1 weights: shape 1x4294967296 has a dimension out of range"},
      {layer("[1, 2]", "[1]", ""), node + " layer 0: weights hold 1 values, shape 1x2 needs 2"},
      {layer("[3, 1]", "[1, 2, 3]", "bias { tensor { float32_data { values: [1, 2] } } }"),
       node + " layer 0: bias holds 2 values, the layer has 3 units"},
      {layer("[2, 1]", "[1, 2]", "") + layer("[1, 3]", "[1, 2, 3]", ""),
       node + ": layer 1 reads 3 inputs, layer 0 has 2 units"},
      {"layers { } " + layer("[1, 1]", "[1]", ""),
       node + ": layer 1 reads 1 inputs, layer 0 has 0 units"},
      {layer("[100000000, 0]", "[]", ""),
       node + " layer 0 units: shape 1x100000000 needs 400000000 bytes, more than the model file "
              "allows (1048576)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      convert(c.body, entries);
      // Reached only when the conversion did not throw; the trace above adds the body to the
      // report.
      ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
      // The whole text is compared, so a change to the wording, the layer index or a number in
      // these messages breaks the test.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace neural_network_conversion_test
}  // namespace zyvo::rt::impl
