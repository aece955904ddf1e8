#include "runtime/loader/bodies/neural_network_conversion.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/models/neural_network/neural_network_node.h"

namespace zyvo::rt::impl {
namespace {

void extract(const zyvo::Tensor& tensor, std::vector<float>& out) { extract_floats(tensor, out); }
void extract(const zyvo::Tensor& tensor, std::vector<double>& out) { extract_doubles(tensor, out); }

Activation activation_from_file(int value) {
  return value >= 2 && value <= 5 ? static_cast<Activation>(value - 1) : Activation::IDENTITY;
}

template <typename T>
NNLayerData<T> convert_layer(const zyvo::NeuralNetwork::DenseLayer& file_layer,
                             const DenseEntryMap& tensors, const std::string& what) {
  NNLayerData<T> layer;
  layer.activation = activation_from_file(file_layer.activation());
  if (const zyvo::Tensor* weights = unwrap_tv(file_layer.weights(), tensors)) {
    extract(*weights, layer.weights);
    const auto& dims = weights->type().shape();
    if (dims.size() == 2) {
      LoadLimits::admit_tensor(what + " weights", dims[0], dims[1], sizeof(T),
                               layer.weights.size());
      const int64_t needed = dims[0] * dims[1];
      if (static_cast<int64_t>(layer.weights.size()) < needed) {
        throw std::runtime_error("zyvo: " + what + ": weights hold " +
                                 std::to_string(layer.weights.size()) + " values, shape " +
                                 std::to_string(dims[0]) + "x" + std::to_string(dims[1]) +
                                 " needs " + std::to_string(needed));
      }
      layer.n_out = static_cast<int>(dims[0]);
      layer.n_in = static_cast<int>(dims[1]);
    }
  }
  if (file_layer.has_bias()) {
    if (const zyvo::Tensor* bias = unwrap_tv(file_layer.bias(), tensors))
      extract(*bias, layer.bias);
  }
  if (!layer.bias.empty() && layer.bias.size() < static_cast<size_t>(layer.n_out)) {
    throw std::runtime_error("zyvo: " + what + ": bias holds " + std::to_string(layer.bias.size()) +
                             " values, the layer has " + std::to_string(layer.n_out) + " units");
  }
  // The scratch rows are sized by the unit count; without inputs no weights stand behind it.
  const uint64_t carried = layer.n_in > 0 ? static_cast<uint64_t>(layer.n_out) : layer.bias.size();
  LoadLimits::admit_tensor(what + " units", 1, layer.n_out, sizeof(T), carried);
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
    if (l > 0 && layer.n_in > layers.back().n_out) {
      throw std::runtime_error("zyvo: " + what + ": layer " + std::to_string(l) + " reads " +
                               std::to_string(layer.n_in) + " inputs, layer " +
                               std::to_string(l - 1) + " has " +
                               std::to_string(layers.back().n_out) + " units");
    }
    layers.push_back(std::move(layer));
  }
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
  const zyvo::Tensor* first =
      body.layers_size() > 0 ? unwrap_tv(body.layers(0).weights(), tensors) : nullptr;
  const bool use_double = first != nullptr && (first->type().dtype() == zyvo::FLOAT64 ||
                                               first->data_case() == zyvo::Tensor::kFloat64Data);
  return use_double ? build<double>(node, tensors) : build<float>(node, tensors);
}

}  // namespace zyvo::rt::impl
