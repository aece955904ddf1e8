// The graph node of a dense neural-network body (a multilayer perceptron) and its float and double
// implementations: each layer computes W·a + b and its activation, the last layer's values are
// the scores. Built once by the network converter while a model loads and immutable afterwards;
// execute() keeps all scratch data per call, so one node serves concurrent runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/models/common/dense_scoring_node.h"
#include "runtime/models/neural_network/dense_kernels.h"

namespace zyvo::rt::impl {

// Activation codes of a layer at run time.
enum class Activation : uint8_t { IDENTITY = 0, LOGISTIC = 1, TANH = 2, RELU = 3, SOFTMAX = 4 };

// One dense layer: weights n_out rows of n_in values (the weight from input i to unit o at
// o·n_in + i), bias empty (all 0) or one value per unit.
template <FloatOrDouble T>
struct NNLayerData {
  std::vector<T> weights;
  std::vector<T> bias;
  Activation activation = Activation::IDENTITY;
  int n_in = 0;
  int n_out = 0;
};
using NNLayerDataF32 = NNLayerData<float>;
using NNLayerDataF64 = NNLayerData<double>;

// The network's node. Its Impl is a finished network in one precision, whose n_features is 0
// when the first layer reads nothing.
class NeuralNetworkNode : public DenseScoringNode<DenseScorer> {
 public:
  using Impl = DenseScorer;
  using DenseScoringNode::DenseScoringNode;

  // Gathers the inputs and stores the outputs: with two output names the INT64 labels and the
  // probabilities (a single unit gives [1 - p, p]); otherwise the scores through
  // scatter_outputs. An input whose total width is not n_features (for a network with features)
  // fails with INVALID_ARGUMENT; a missing input throws.
  Status execute(ValueStore& store, int n) const override;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
};

// Invariants, checked by the converter before construction: every layer holds at least
// n_out x n_in weights and an empty bias or at least n_out values; the first layer's n_in is
// n_features and every later layer's n_in is at most the previous layer's n_out.
template <FloatOrDouble T>
class NeuralNetworkImplT final : public NeuralNetworkNode::Impl {
 public:
  NeuralNetworkImplT(std::vector<NNLayerData<T>> layers, int n_features, int n_outputs);

  int n_features() const override { return n_features_; }
  int n_outputs() const override { return n_outputs_; }
  DataType dtype() const override;
  void compute(const void* X, int n_rows, void* out) const override;
  // Each layer's pass over a row: its multiply-adds over the packed units, its units'
  // activations.
  uint64_t row_steps() const override;

 private:
  // A layer as the kernels read it: weights transposed to n_in rows of `units` values and the
  // bias padded with zeros to `units`, a multiple of the vector width; the padding units are
  // computed and never read.
  struct PackedLayer {
    std::vector<T> weights_t;
    std::vector<T> bias;
    Activation activation;
    int n_in;
    int n_out;
    int units;
  };

  std::vector<PackedLayer> layers_;
  int n_features_;
  int n_outputs_;
  int widest_units_ = 0;
};

// Implementations and nodes over moved-in layers (see NeuralNetworkImplT for what must hold).
std::unique_ptr<NeuralNetworkNode::Impl> make_neural_network_impl(
    std::vector<NNLayerDataF32> layers, int n_features, int n_outputs);
std::unique_ptr<NeuralNetworkNode::Impl> make_neural_network_impl_f64(
    std::vector<NNLayerDataF64> layers, int n_features, int n_outputs);
std::unique_ptr<NeuralNetworkNode> make_neural_network_node(std::vector<NNLayerDataF32> layers,
                                                            int n_features, int n_outputs);
std::unique_ptr<NeuralNetworkNode> make_neural_network_node_f64(std::vector<NNLayerDataF64> layers,
                                                                int n_features, int n_outputs);

}  // namespace zyvo::rt::impl
