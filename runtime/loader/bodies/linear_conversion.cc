#include "runtime/loader/bodies/linear_conversion.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/linear/linear_node.h"

namespace zyvo::rt::impl {
namespace {

void extract(const zyvo::Tensor& tensor, std::vector<float>& out) { extract_floats(tensor, out); }
void extract(const zyvo::Tensor& tensor, std::vector<double>& out) { extract_doubles(tensor, out); }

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
  if (coefficient_tensor != nullptr) extract(*coefficient_tensor, coefficients);
  LoadLimits::admit_tensor(what + " coefficients", shape.outputs, shape.features, sizeof(T),
                           coefficients.size());
  const int64_t needed = shape.outputs * shape.features;
  if (static_cast<int64_t>(coefficients.size()) < needed) {
    throw std::runtime_error("zyvo: " + what + ": coefficients hold " +
                             std::to_string(coefficients.size()) + " values, shape " +
                             std::to_string(shape.outputs) + "x" + std::to_string(shape.features) +
                             " needs " + std::to_string(needed));
  }

  std::vector<T> intercept;
  if (body.has_intercept()) {
    if (const zyvo::Tensor* tensor = unwrap_tv(body.intercept(), tensors))
      extract(*tensor, intercept);
  }
  if (!intercept.empty() && static_cast<int64_t>(intercept.size()) < shape.outputs) {
    throw std::runtime_error("zyvo: " + what + ": intercept holds " +
                             std::to_string(intercept.size()) + " values, the model has " +
                             std::to_string(shape.outputs) + " outputs");
  }
  if (transform == PostTransform::SIGMOID_BINARY && shape.outputs > 2) {
    throw std::runtime_error("zyvo: " + what + ": SIGMOID_BINARY scores at most two coefficient " +
                             "rows, the model has " + std::to_string(shape.outputs));
  }
  // The per-row scores are sized by the output count; without features no coefficient values
  // stand behind it.
  const uint64_t carried =
      shape.features > 0 ? static_cast<uint64_t>(shape.outputs) : intercept.size();
  LoadLimits::admit_tensor(what + " outputs", 1, shape.outputs, sizeof(T), carried);

  const int features = static_cast<int>(shape.features);
  const int outputs = static_cast<int>(shape.outputs);
  std::unique_ptr<GraphNode> result;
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
  const bool use_double =
      coefficients != nullptr && (coefficients->type().dtype() == zyvo::FLOAT64 ||
                                  coefficients->data_case() == zyvo::Tensor::kFloat64Data);
  return use_double ? build<double>(node, coefficients, tensors)
                    : build<float>(node, coefficients, tensors);
}

}  // namespace zyvo::rt::impl
