// A dense network through the public model API: the 100-64-3 classifier (ReLU, then softmax) of
// the speed yardstick, in single and double precision, on batches of 1 to 100,000 rows.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/model_batches.h"

namespace {

constexpr int kFeatures = 100;
constexpr int kHidden = 64;
constexpr int kClasses = 3;

// Appends one layer, so the order of calls is the order of the network. Weights are stored as
// [n_out, n_in], one row per output unit. Their deviation is 1 / n_in: 0.01 for 100 inputs, about
// 0.016 for 64.
void add_layer(zyvo::NeuralNetwork* network, std::mt19937& rng, int n_in, int n_out,
               zyvo::NeuralNetwork::Activation activation, bool doubles) {
  std::normal_distribution<double> weight(0, 1.0 / n_in);
  std::vector<double> weights(static_cast<size_t>(n_in) * n_out), bias(n_out);
  for (double& w : weights) w = weight(rng);
  for (double& b : bias) b = weight(rng);
  auto* layer = network->add_layers();
  zyvo_bench::set_values(layer->mutable_weights(), {n_out, n_in}, weights, doubles);
  zyvo_bench::set_values(layer->mutable_bias(), {n_out}, bias, doubles);
  layer->set_activation(activation);
}

zyvo::ZYVOModel network_model(bool doubles) {
  zyvo::ZYVOModel model;
  const zyvo::DataType scores = doubles ? zyvo::FLOAT64 : zyvo::FLOAT32;
  // The label stays INT64 in both precisions; only the probability's type follows `doubles`.
  zyvo_bench::declare_io(model, kFeatures, {{"label", zyvo::INT64}, {"probability", scores}});
  zyvo::Node* node = model.add_nodes();
  node->set_name("mlp");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("label");
  node->add_outputs()->set_name("probability");
  // One generator feeds both layers in turn, so swapping the calls changes the weights. Both
  // precisions draw the same doubles, which set_values narrows for the float model.
  std::mt19937 rng(5);
  zyvo::NeuralNetwork* network = node->mutable_neural_network();
  add_layer(network, rng, kFeatures, kHidden, zyvo::NeuralNetwork::RELU, doubles);
  // Its input width must equal the output width of the layer before, here 64.
  add_layer(network, rng, kHidden, kClasses, zyvo::NeuralNetwork::SOFTMAX, doubles);
  return model;
}

// The load happens on each call of this function but stays outside the timed loop in run_batches.
void BM_NetworkModel(benchmark::State& state, bool doubles) {
  const auto model = zyvo_bench::load_model(network_model(doubles));
  zyvo_bench::run_batches(state, *model, kFeatures);
}

BENCHMARK_CAPTURE(BM_NetworkModel, float_100_64_3, false)->Apply(zyvo_bench::batch_sizes);
BENCHMARK_CAPTURE(BM_NetworkModel, double_100_64_3, true)->Apply(zyvo_bench::batch_sizes);

}  // namespace
