/*
 * Gives operators typed attribute values, parameter tensors and FLOAT32 readings of their inputs.
 * The getters look a name up in the attribute map and fall back to the caller's default when the
 * entry is absent or of a kind they do not take. concat_inputs puts its inputs through
 * require_rows first and then copies each one through Float32Elements, which converts only what
 * cannot be read in place. Errors get their text from op_error, and nothing here changes the
 * store.
 */
#include "runtime/ops/operator_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

int attr_i(const AttrMap& attrs, const std::string& name, int default_value) {
  const auto it = attrs.find(name);
  if (it == attrs.end()) return default_value;
  const AttrVal& a = it->second;
  switch (a.kind) {
    case AttrKind::INT:
      // High bits are dropped, not clamped: 4294967298, which is 2^32 + 2, reads as 2.
      return static_cast<int32_t>(a.i);
    case AttrKind::FLOAT:
      // The range is tested first because casting a value that does not fit is undefined in C++.
      // The lower bound sits one below INT32_MIN since anything strictly between the two truncates
      // to INT32_MIN and still fits.
      if (std::isnan(a.f) || a.f >= 2147483648.0 || a.f <= -2147483649.0)
        return std::numeric_limits<int32_t>::min();
      return static_cast<int32_t>(a.f);
    case AttrKind::INTS:
      // Elements after the first are ignored, so [3, 5] reads as 3.
      return a.ints.empty() ? default_value : static_cast<int32_t>(a.ints.front());
    default:
      return default_value;
  }
}

bool attr_b(const AttrMap& attrs, const std::string& name, bool default_value) {
  const auto it = attrs.find(name);
  if (it == attrs.end()) return default_value;
  if (it->second.kind == AttrKind::BOOL) return it->second.b;
  if (it->second.kind == AttrKind::INT) return it->second.i != 0;
  return default_value;
}

std::string attr_s(const AttrMap& attrs, const std::string& name,
                   const std::string& default_value) {
  const auto it = attrs.find(name);
  if (it == attrs.end() || it->second.kind != AttrKind::STRING) return default_value;
  return it->second.s;
}

// The result points into `attrs` and lasts only as long as that entry does.
const AttrVal* attr_of_kind(const AttrMap& attrs, const std::string& name, AttrKind kind) {
  const auto it = attrs.find(name);
  if (it == attrs.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

const Tensor* resolve_t(const ValueStore& store, const std::vector<std::string>& inputs,
                        size_t index, const AttrMap& attrs, const char* attr_name) {
  // An index past the end is allowed: op_weighted_sum passes inputs.size() to consult the
  // attribute alone. An input name the store does not hold also falls through to the attribute.
  if (index < inputs.size()) {
    if (const Tensor* t = store.find(inputs[index])) return t;
  }
  // The reference member is read whatever the attribute's kind; it is empty unless TENSOR_REF.
  const auto it = attrs.find(attr_name);
  if (it == attrs.end() || it->second.tensor_ref.empty()) return nullptr;
  return store.find(it->second.tensor_ref);
}

Status op_error(std::string_view op_name, std::string_view detail) {
  std::string message;
  message.reserve(op_name.size() + 2 + detail.size());
  message.append(op_name).append(": ").append(detail);
  return Status(ErrorCode::INVALID_ARGUMENT, message);
}

Status require_rows(std::string_view op_name, const std::string& input_name, const Tensor& value,
                    int n_rows) {
  // Extra rows pass: with n_rows 3, a value of 5 rows is accepted and concat_inputs copies its
  // first 3.
  if (value.rows >= n_rows) return Status();
  return op_error(op_name, "input '" + input_name + "' has " + std::to_string(value.rows) +
                               " rows, expected " + std::to_string(n_rows));
}

Float32Elements::Float32Elements(const Tensor& source) {
  const Tensor* readable = &source;
  // An owned dense store shorter than its shape is left to to_float32, which refuses it.
  const uint64_t needed = static_cast<uint64_t>(std::max(source.rows, 0)) *
                          static_cast<uint64_t>(std::max(source.cols, 0)) * sizeof(float);
  const bool viewed = source.extras && source.extras->external;
  // The byte count is compared only for owned DENSE tensors: a 3 x 2 one must hold 3 * 2 * 4 = 24
  // bytes to be read in place.
  const bool in_place =
      source.dtype == DataType::FLOAT32 &&
      (source.layout == TensorLayout::SCALAR ||
       (source.layout == TensorLayout::DENSE && (viewed || source.store.nbytes >= needed)));
  if (!in_place) {
    // The copy is kept in a member because data_ points into it after the constructor returns.
    converted_ = source.to_float32();
    readable = &converted_;
  }
  // Shape and pointer come from the same tensor, so at() indexes the elements actually read.
  data_ = static_cast<const float*>(readable->data());
  rows_ = readable->rows;
  cols_ = readable->cols;
}

Tensor Float32Elements::copy() const {
  const size_t count = static_cast<size_t>(rows_) * static_cast<size_t>(cols_);
  std::vector<float> values(count);
  // With no elements data_ may be null, which memcpy does not accept even for zero bytes.
  if (count > 0) std::memcpy(values.data(), data_, count * sizeof(float));
  return Tensor::from_floats(rows_, cols_, std::move(values));
}

StatusOr<Tensor> concat_inputs(const ValueStore& store, const std::vector<std::string>& inputs,
                               int n_rows, std::string_view op_name) {
  std::vector<const Tensor*> values;
  values.reserve(inputs.size());
  // Summed in 64 bits so that the total cannot wrap before it is compared with the int32 limit
  // below.
  int64_t width = 0;
  for (const std::string& name : inputs) {
    const Tensor& value = store.get(name);
    if (Status s = require_rows(op_name, name, value, n_rows); !s.ok()) return s;
    values.push_back(&value);
    width += value.cols;
  }
  if (width > std::numeric_limits<int32_t>::max())
    return op_error(op_name, "inputs have " + std::to_string(width) + " columns in total");

  // The cells start without values, so the column blocks copied below have to cover the full width
  // of each row.
  Tensor result = Tensor::uninitialized(DataType::FLOAT32, n_rows, static_cast<int>(width));
  auto* out = static_cast<float*>(result.mutable_data());
  const size_t out_cols = static_cast<size_t>(width);
  size_t offset = 0;
  for (const Tensor* value : values) {
    // Lives for one iteration, so at most one converted copy is held at a time.
    const Float32Elements in(*value);
    const size_t w = static_cast<size_t>(in.cols());
    if (w > 0) {
      // With widths 2 and 3, out_cols is 5 and the second input has offset 2: its row 1 is read
      // from element 3 and written from element 1 * 5 + 2 = 7.
      for (int r = 0; r < n_rows; ++r)
        std::memcpy(out + r * out_cols + offset, in.data() + r * w, w * sizeof(float));
    }
    offset += w;
  }
  return result;
}

}  // namespace zyvo::rt::impl
