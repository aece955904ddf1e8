// LabelBinarizer and MultiLabelBinarizer: numeric class labels turned into one indicator column
// per element of a class list (the second input, else the "classes" attribute). Labels and
// classes are numbers only: a STRING first input or class list is refused.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kLabelBinarizer = "zyvo.feature/LabelBinarizer";
constexpr std::string_view kMultiLabelBinarizer = "zyvo.feature/MultiLabelBinarizer";

// The class list: the second input when it is listed and in the store, else the tensor named by
// the "classes" attribute; null when neither.
const Tensor* class_list(const ValueStore& store, const std::vector<std::string>& inputs,
                         const AttrMap& attrs) {
  return resolve_t(store, inputs, 1, attrs, "classes");
}

Status string_class_list(std::string_view op_name) {
  return op_error(op_name, "the class list must be numeric, not a string tensor");
}

// A STRING class list that is the model's constant, given by the attribute (a node of one input
// reads it there), fails every run.
Status check_class_list(std::string_view op_name, const CheckContext& node) {
  if (node.n_inputs != 1 || node.n_outputs == 0) return Status();
  const Tensor* classes = constant_named_by(node, "classes");
  if (classes != nullptr && classes->dtype == DataType::STRING) return string_class_list(op_name);
  return Status();
}

// The first input and the class list checked for one call: enough rows, numbers wherever they
// are compared (the class list, and the labels when `labels_compared` or a class list is there),
// and an output of n_rows x K that fits.
Status check_operands(std::string_view op_name, const std::vector<std::string>& inputs,
                      const Tensor& x, const Tensor* classes, bool labels_compared, int n_rows) {
  if (Status s = require_rows(op_name, inputs[0], x, n_rows); !s.ok()) return s;
  if (x.dtype == DataType::STRING && (labels_compared || classes != nullptr)) {
    return op_error(op_name, "input '" + inputs[0] + "' must be numeric, not a string tensor");
  }
  if (classes == nullptr) return Status();
  if (classes->dtype == DataType::STRING) return string_class_list(op_name);
  const int64_t k = int64_t{classes->rows} * classes->cols;
  return check_output_elements(op_name, "output", n_rows, k);
}

// The first k of the class list equal to `value` (FLOAT32 equality, NaN equals nothing), or -1.
int64_t class_of(const Float32Elements& classes, int64_t count, float value) {
  const float* c = classes.data();
  for (int64_t k = 0; k < count; ++k)
    if (c[k] == value) return k;
  return -1;
}

}  // namespace

Status check_label_binarizer(const CheckContext& node) {
  return check_class_list(kLabelBinarizer, node);
}

Status check_multi_label_binarizer(const CheckContext& node) {
  return check_class_list(kMultiLabelBinarizer, node);
}

Status op_label_binarizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& value = store.get(inputs[0]);
  const Tensor* classes = class_list(store, inputs, attrs);
  if (Status s = check_operands(kLabelBinarizer, inputs, value, classes, true, n_rows); !s.ok()) {
    return s;
  }
  const float neg = static_cast<float>(attr_i(attrs, "neg_label", 0));
  const float pos = static_cast<float>(attr_i(attrs, "pos_label", 1));
  const Float32Elements x(value);
  // The label of row i is its first column; an input without columns has no label (as NaN).
  const auto label = [&](int64_t i) {
    return x.cols() > 0 ? x.at(i, 0) : std::numeric_limits<float>::quiet_NaN();
  };

  if (classes == nullptr) {
    Tensor result(n_rows, 1, 0.0f);
    auto* out = static_cast<float*>(result.mutable_data());
    for (int64_t i = 0; i < n_rows; ++i) out[i] = label(i) >= 0.5f ? pos : neg;
    store_output(store, outputs, std::move(result));
    return Status();
  }
  const Float32Elements list(*classes);
  const int64_t k_count = int64_t{list.rows()} * list.cols();
  Tensor result(n_rows, static_cast<int>(k_count), neg);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int64_t i = 0; i < n_rows; ++i) {
    const int64_t k = class_of(list, k_count, label(i));
    if (k >= 0) out[i * k_count + k] = pos;
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

Status op_multi_label_binarizer(ValueStore& store, int n_rows,
                                const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& value = store.get(inputs[0]);
  const Tensor* classes = class_list(store, inputs, attrs);
  if (Status s = check_operands(kMultiLabelBinarizer, inputs, value, classes, false, n_rows);
      !s.ok()) {
    return s;
  }
  if (classes == nullptr) {
    Tensor copy(value);
    store_output(store, outputs, std::move(copy));
    return Status();
  }
  const Float32Elements x(value);
  const Float32Elements list(*classes);
  const int64_t k_count = int64_t{list.rows()} * list.cols();
  const int64_t width = x.cols();
  Tensor result(n_rows, static_cast<int>(k_count), 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int64_t i = 0; i < n_rows; ++i) {
    for (int64_t c = 0; c < width; ++c) {
      const int64_t k = class_of(list, k_count, x.at(i, c));
      if (k >= 0) out[i * k_count + k] = 1.0f;
    }
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

}  // namespace zyvo::rt::impl
