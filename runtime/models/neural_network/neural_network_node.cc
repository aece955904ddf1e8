/*
 * Packs the layers of a dense network into the form the kernels read and scores rows in chunks.
 * The constructor transposes and pads the weights once; compute then sends each chunk through all
 * layers, alternating between two halves of one scratch buffer, and copies the last layer's real
 * units to the output. The packed layers are only read after construction. execute leaves the
 * scoring to score_rows and publishes what it hands back.
 */
#include "runtime/models/neural_network/neural_network_node.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/classifier_outputs.h"
#include "runtime/models/common/post_transform.h"

namespace zyvo::rt::impl {
namespace {

// Rows that pass through all layers together, so their activations stay in cache between layers;
// fewer for very wide layers, which keeps the two scratch buffers near kChunkCells values each.
constexpr int kRowChunk = 96;
constexpr int kChunkCells = kRowChunk * 128;

// Serves only as a template argument that names the scratch buffer in compute, so it needs no
// definition.
struct LayerActivations;

// Works on the first n_out values of each row and leaves the padding up to `stride` alone. This
// matters most for SOFTMAX, which normalises over the values it is given: each padding zero would
// add exp(0) = 1 to the denominator.
template <FloatOrDouble T>
void activate(Activation activation, T* values, int rows, int n_out, size_t stride) {
  for (int r = 0; r < rows; ++r) {
    T* x = values + r * stride;
    switch (activation) {
      case Activation::IDENTITY:
        break;
      case Activation::LOGISTIC:
        apply_post_transform(x, 1, n_out, PostTransform::SIGMOID);
        break;
      case Activation::TANH:
        for (int o = 0; o < n_out; ++o) x[o] = std::tanh(x[o]);
        break;
      case Activation::RELU:
        relu(x, n_out);
        break;
      case Activation::SOFTMAX:
        apply_post_transform(x, 1, n_out, PostTransform::SOFTMAX);
        break;
    }
  }
}

}  // namespace

template <FloatOrDouble T>
NeuralNetworkImplT<T>::NeuralNetworkImplT(std::vector<NNLayerData<T>> layers, int n_features,
                                          int n_outputs)
    : n_features_(n_features), n_outputs_(n_outputs) {
  constexpr int L = kNetworkLanes<T>;
  layers_.reserve(layers.size());
  for (NNLayerData<T>& layer : layers) {
    PackedLayer packed;
    packed.activation = layer.activation;
    packed.n_in = layer.n_in;
    packed.n_out = layer.n_out;
    // Rounds n_out up to a multiple of L: 10 units become (10 + 7) / 8 · 8 = 16 for float and 12
    // for double. The sum is done in 64 bits so that adding L - 1 cannot overflow int.
    packed.units = static_cast<int>((int64_t{layer.n_out} + L - 1) / L * L);
    const size_t units = static_cast<size_t>(packed.units);
    packed.weights_t.assign(static_cast<size_t>(layer.n_in) * units, T(0));
    // Moves the weight from o·n_in + i to i·units + o. With n_in = 3 and 8 packed units, the
    // weight of unit 1 and input 2 goes from index 5 to index 17; columns n_out and up keep their
    // zeros.
    for (size_t o = 0; o < static_cast<size_t>(layer.n_out); ++o) {
      for (size_t i = 0; i < static_cast<size_t>(layer.n_in); ++i)
        packed.weights_t[i * units + o] = layer.weights[o * layer.n_in + i];
    }
    packed.bias.assign(units, T(0));
    // An empty bias leaves the zeros in place. A non-empty one must hold at least n_out values,
    // since the copy does not check its length.
    if (!layer.bias.empty()) std::copy_n(layer.bias.begin(), layer.n_out, packed.bias.begin());
    // compute sizes both scratch halves from this maximum, so it has to cover every packed layer.
    widest_units_ = std::max(widest_units_, packed.units);
    layers_.push_back(std::move(packed));
  }
}

// Estimates the work of one row. For a float layer with 10 inputs and 10 RELU units, packed to 16,
// it adds 20 + 10·16/4 + 10 = 70 steps. The multiply-adds count the padding units, the activations
// only the real ones.
template <FloatOrDouble T>
uint64_t NeuralNetworkImplT<T>::row_steps() const {
  // A layer's call over a row, four multiply-adds a step over its packed units, and each of its
  // units' activation.
  constexpr uint64_t kLayerSteps = 20;
  uint64_t steps = 0;
  for (const PackedLayer& layer : layers_) {
    const uint64_t units = static_cast<uint64_t>(layer.units);
    const bool exponential = layer.activation == Activation::LOGISTIC ||
                             layer.activation == Activation::TANH ||
                             layer.activation == Activation::SOFTMAX;
    const uint64_t terms = static_cast<uint64_t>(layer.n_in) * units / 4;
    const uint64_t activated = static_cast<uint64_t>(layer.n_out) * (exponential ? kExpSteps : 1);
    steps = saturating_add(steps, kLayerSteps + terms + activated);
  }
  return steps;
}

template <FloatOrDouble T>
DataType NeuralNetworkImplT<T>::dtype() const {
  return sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
}

// X_in and out_in must point to values of the type dtype() reports, as they are cast without a
// check.
template <FloatOrDouble T>
void NeuralNetworkImplT<T>::compute(const void* X_in, int n_rows, void* out_in) const {
  if (n_rows < 1) return;
  const T* X = static_cast<const T*>(X_in);
  T* out = static_cast<T*>(out_in);
  if (layers_.empty()) {  // nothing computes the scores: they stay 0
    // The max keeps a negative n_outputs_ from turning into a huge unsigned count.
    std::fill_n(out, static_cast<size_t>(n_rows) * std::max(n_outputs_, 0), T(0));
    return;
  }
  // With a widest layer of 256 units a chunk has 12288 / 256 = 48 rows; with 16 units the quotient
  // 768 is capped at 96; beyond 12288 units it is 0 and is raised to 1. The inner max avoids a
  // division by zero when all layers are empty.
  const int chunk_rows =
      std::min(n_rows, std::clamp(kChunkCells / std::max(widest_units_, 1), 1, kRowChunk));
  const size_t chunk_cells = static_cast<size_t>(chunk_rows) * widest_units_;
  // Every layer writes all `units` values of each row before the next reads them, so the
  // buffers need no clearing.
  ScratchBuffer<T> buffers = thread_scratch<T, LayerActivations>(2 * chunk_cells);
  // Each half holds a full chunk of the widest layer. Layers write to the halves in turn, so a
  // layer never overwrites the input it is still reading.
  T* scratch[2] = {buffers.data(), buffers.data() + chunk_cells};
  for (int start = 0; start < n_rows; start += chunk_rows) {
    const int rows = std::min(chunk_rows, n_rows - start);
    // The first layer reads the gathered rows in place.
    const T* input = X + static_cast<size_t>(start) * n_features_;
    int input_stride = n_features_;
    int next = 0;
    const PackedLayer* last = nullptr;
    for (const PackedLayer& layer : layers_) {
      T* output = scratch[next];
      // Rows are laid out at the layer's own `units`, not at the widest width, so the next layer
      // must take its input stride from this layer, as set below.
      dense_layer(input, input_stride, rows, layer.weights_t.data(), layer.bias.data(), layer.n_in,
                  layer.units, output, layer.units);
      activate(layer.activation, output, rows, layer.n_out, static_cast<size_t>(layer.units));
      input = output;
      input_stride = layer.units;
      next ^= 1;
      last = &layer;
    }
    // `last` is set here because an empty network returned earlier. Copying n_outputs_ values per
    // row drops the padding: with 10 outputs in 16 packed units, rows are read at 0, 16, 32 and
    // written at 0, 10, 20.
    for (int r = 0; r < rows; ++r) {
      std::copy_n(input + static_cast<size_t>(r) * last->units, n_outputs_,
                  out + (static_cast<size_t>(start) + r) * n_outputs_);
    }
  }
}

Status NeuralNetworkNode::execute(ValueStore& store, int n) const {
  // The callback takes `const auto*`, so one body serves both float and double scores.
  return score_rows(store, n, "neural network model", [&](const auto* scores, int rows, int cols) {
    // Probabilities first: when both names are the same, the label is what remains.
    publish_scores(store, outputs, scores, rows, cols, ClassifierStoreOrder::kProbabilitiesFirst);
  });
}

std::unique_ptr<NeuralNetworkNode::Impl> make_neural_network_impl(
    std::vector<NNLayerDataF32> layers, int n_features, int n_outputs) {
  return std::make_unique<NeuralNetworkImplT<float>>(std::move(layers), n_features, n_outputs);
}

std::unique_ptr<NeuralNetworkNode::Impl> make_neural_network_impl_f64(
    std::vector<NNLayerDataF64> layers, int n_features, int n_outputs) {
  return std::make_unique<NeuralNetworkImplT<double>>(std::move(layers), n_features, n_outputs);
}

std::unique_ptr<NeuralNetworkNode> make_neural_network_node(std::vector<NNLayerDataF32> layers,
                                                            int n_features, int n_outputs) {
  return std::make_unique<NeuralNetworkNode>(
      make_neural_network_impl(std::move(layers), n_features, n_outputs));
}

std::unique_ptr<NeuralNetworkNode> make_neural_network_node_f64(std::vector<NNLayerDataF64> layers,
                                                                int n_features, int n_outputs) {
  return std::make_unique<NeuralNetworkNode>(
      make_neural_network_impl_f64(std::move(layers), n_features, n_outputs));
}

template class NeuralNetworkImplT<float>;
template class NeuralNetworkImplT<double>;

std::optional<RowLaw> NeuralNetworkNode::output_law(size_t k, const NodeReads& reads) const {
  return model_body_law(reads, published_output(outputs, k, impl().n_outputs()));
}

}  // namespace zyvo::rt::impl
