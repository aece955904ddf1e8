/*
 * Turns a linear body into a graph node in one of two precisions. The coefficient tensor is
 * resolved once: its element type picks the instantiation of build, and its declared shape gives
 * the output and feature counts. build then reads the values, checks them against those counts,
 * and moves the lists into the matching factory.
 */
#include "runtime/loader/bodies/linear_conversion.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/linear/linear_node.h"

namespace zyvo::rt::impl {
namespace {

// Held in 64 bits so that a file dimension too large for int reaches the checks in build
// unchanged.
struct LinearShape {
  int64_t outputs = 1;
  int64_t features = 0;
};

// Counts from the declared shape: [F] one output, [K, F] K outputs, any other rank one output
// and no features.
LinearShape shape_of(const zyvo::Tensor* coefficients) {
  LinearShape shape;
  if (coefficients == nullptr) return shape;
  const auto& dims = coefficients->type().shape();
  if (dims.size() == 1) {
    shape.features = dims[0];
  } else if (dims.size() == 2) {
    shape.outputs = dims[0];
    shape.features = dims[1];
  }
  return shape;
}

template <typename T>
std::unique_ptr<GraphNode> build(const zyvo::Node& node, const zyvo::Tensor* coefficient_tensor,
                                 const DenseEntryMap& tensors) {
  const zyvo::Linear& body = node.linear();
  const std::string what = "linear node '" + node.name() + "'";
  const PostTransform transform = post_transform_from_file(body.post_transform());
  const LinearShape shape = shape_of(coefficient_tensor);

  std::vector<T> coefficients;
  if (coefficient_tensor != nullptr) extract_values(*coefficient_tensor, coefficients);
  // Must run before the counts are cast to int below, so that an oversized dimension is refused
  // and not truncated. A shape of [3, 4] asks for 12 coefficient values.
  admit_table_shape(what, "coefficients", shape.outputs, shape.features, sizeof(T),
                    coefficients.size());

  std::vector<T> intercept = optional_values<T>(body.intercept(), tensors);
  // An empty intercept passes; with 3 outputs, a list of 2 values is refused.
  require_empty_or_per_output(what, "intercept", intercept.size(), shape.outputs, "model",
                              "outputs");
  if (transform == PostTransform::SIGMOID_BINARY && shape.outputs > 2) {
    throw std::runtime_error("zyvo: " + what + ": SIGMOID_BINARY scores at most two coefficient " +
                             "rows, the model has " + std::to_string(shape.outputs));
  }
  // The per-row scores are sized by the output count; without features no coefficient values
  // stand behind it.
  admit_score_row(what + " outputs", shape.outputs, shape.features > 0, intercept.size(),
                  sizeof(T));

  const int features = static_cast<int>(shape.features);
  const int outputs = static_cast<int>(shape.outputs);
  std::unique_ptr<GraphNode> result;
  // if constexpr drops the other call, so each instantiation compiles just the factory for its own
  // element type.
  if constexpr (sizeof(T) == 8) {
    result = make_linear_node_f64(std::move(coefficients), std::move(intercept), transform,
                                  features, outputs);
  } else {
    result = make_linear_node(std::move(coefficients), std::move(intercept), transform, features,
                              outputs);
  }
  fill_node_names(node, *result);
  return result;
}

}  // namespace

std::unique_ptr<GraphNode> convert_linear(const zyvo::Node& node, const DenseEntryMap& tensors) {
  const zyvo::Tensor* coefficients = unwrap_tv(node.linear().coefficients(), tensors);
  // The coefficients alone decide the precision; the intercept is read as the same type, whatever
  // type the file stores it in.
  return holds_doubles(coefficients) ? build<double>(node, coefficients, tensors)
                                     : build<float>(node, coefficients, tensors);
}

}  // namespace zyvo::rt::impl
