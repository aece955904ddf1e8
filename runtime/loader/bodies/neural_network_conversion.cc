/*
 * Converts a list of dense layers into one network node. The first layer's weights choose the
 * precision for the whole network. Each layer takes its unit and input counts from its weight
 * shape, is checked on its own, and is then compared with the layer before it. The network's
 * feature count is the first layer's input count, and its output count is the last layer's unit
 * count.
 */
#include "runtime/loader/bodies/neural_network_conversion.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/models/neural_network/neural_network_node.h"

namespace zyvo::rt::impl {
namespace {

Activation activation_from_file(int value) {
  // File values 2 to 5 are shifted down by one, so 3 becomes the enumerator with value 2. Any
  // other value, unknown ones included, gives IDENTITY.
  return value >= 2 && value <= 5 ? static_cast<Activation>(value - 1) : Activation::IDENTITY;
}

template <typename T>
NNLayerData<T> convert_layer(const zyvo::NeuralNetwork::DenseLayer& file_layer,
                             const DenseEntryMap& tensors, const std::string& what) {
  NNLayerData<T> layer;
  layer.activation = activation_from_file(file_layer.activation());
  if (const zyvo::Tensor* weights = unwrap_tv(file_layer.weights(), tensors)) {
    // The values are read before the shape is checked because the check compares their number with
    // the shape. A [4, 3] shape means 4 units with 3 inputs each, so 12 weights.
    extract_values(*weights, layer.weights);
    const auto& dims = weights->type().shape();
    if (dims.size() == 2) {
      admit_table_shape(what, "weights", dims[0], dims[1], sizeof(T), layer.weights.size());
      layer.n_out = static_cast<int>(dims[0]);
      layer.n_in = static_cast<int>(dims[1]);
    }
  }
  layer.bias = optional_values<T>(file_layer.bias(), tensors);
  // Relies on n_out, so it has to follow the weights.
  require_empty_or_per_output(what, "bias", layer.bias.size(), layer.n_out, "layer", "units");
  // The scratch rows are sized by the unit count; without inputs no weights stand behind it.
  admit_score_row(what + " units", layer.n_out, layer.n_in > 0, layer.bias.size(), sizeof(T));
  return layer;
}

template <typename T>
std::unique_ptr<GraphNode> build(const zyvo::Node& node, const DenseEntryMap& tensors) {
  const zyvo::NeuralNetwork& body = node.neural_network();
  const std::string what = "neural network node '" + node.name() + "'";
  std::vector<NNLayerData<T>> layers;
  layers.reserve(static_cast<size_t>(body.layers_size()));
  for (int l = 0; l < body.layers_size(); ++l) {
    NNLayerData<T> layer =
        convert_layer<T>(body.layers(l), tensors, what + " layer " + std::to_string(l));
    // layers.back() is still the previous layer here, as the new one is not yet pushed. After a
    // layer of 5 units, a layer reading 3 inputs passes and one reading 6 is refused.
    if (l > 0 && layer.n_in > layers.back().n_out) {
      throw std::runtime_error("zyvo: " + what + ": layer " + std::to_string(l) + " reads " +
                               std::to_string(layer.n_in) + " inputs, layer " +
                               std::to_string(l - 1) + " has " +
                               std::to_string(layers.back().n_out) + " units");
    }
    layers.push_back(std::move(layer));
  }
  // Both counts are read before layers is moved into the factory.
  const int features = layers.empty() ? 0 : layers.front().n_in;
  const int outputs = layers.empty() ? 0 : layers.back().n_out;
  std::unique_ptr<GraphNode> result;
  if constexpr (sizeof(T) == 8) {
    result = make_neural_network_node_f64(std::move(layers), features, outputs);
  } else {
    result = make_neural_network_node(std::move(layers), features, outputs);
  }
  fill_node_names(node, *result);
  return result;
}

}  // namespace

std::unique_ptr<GraphNode> convert_neural_network(const zyvo::Node& node,
                                                  const DenseEntryMap& tensors) {
  const zyvo::NeuralNetwork& body = node.neural_network();
  // The size test comes first because layers(0) needs a layer to exist; a network without layers
  // has no deciding tensor.
  const zyvo::Tensor* first =
      body.layers_size() > 0 ? unwrap_tv(body.layers(0).weights(), tensors) : nullptr;
  return holds_doubles(first) ? build<double>(node, tensors) : build<float>(node, tensors);
}

}  // namespace zyvo::rt::impl
