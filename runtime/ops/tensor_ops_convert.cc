// Clip, Cast, SparseToDense and DenseToSparse: operators that change element values, element
// type or layout but not the shape.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

template <typename T>
void clip_in_place(T* values, size_t count, T lo, T hi) {
  // Written so that a NaN element stays NaN and a NaN bound bounds nothing.
  for (size_t i = 0; i < count; ++i) {
    const T y = lo > values[i] ? lo : values[i];
    values[i] = hi < y ? hi : y;
  }
}

// A FLOAT64 tensor of x's shape (SCALAR when 1 x 1) holding x's elements in an owned buffer.
Tensor dense_f64_copy(const Tensor& x) {
  Tensor dense = x.layout == TensorLayout::SPARSE_CSR ? x.to_float64() : Tensor();
  const Tensor& from = x.layout == TensorLayout::SPARSE_CSR ? dense : x;
  Tensor result = Tensor::uninitialized(DataType::FLOAT64, from.rows, from.cols);
  const size_t count = static_cast<size_t>(from.rows) * static_cast<size_t>(from.cols);
  const bool viewed = from.extras && from.extras->external;
  if (from.layout == TensorLayout::DENSE && !viewed && from.store.nbytes < count * sizeof(double))
    throw std::runtime_error("zyvo.core/Clip: FLOAT64 input holds fewer elements than its shape");
  if (count > 0) std::memcpy(result.mutable_data(), from.data(), count * sizeof(double));
  return result;
}

double bound_of(const AttrMap& attrs, const char* name, double fallback) {
  const AttrVal* a = attr_of_kind(attrs, name, AttrKind::FLOAT);
  return a != nullptr ? a->f : fallback;
}

}  // namespace

Status op_clip(ValueStore& store, int /*n_rows*/, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& x = store.get(inputs[0]);
  const double lo = bound_of(attrs, "min", -std::numeric_limits<double>::infinity());
  const double hi = bound_of(attrs, "max", std::numeric_limits<double>::infinity());
  Tensor result;
  if (x.dtype == DataType::FLOAT64) {
    result = dense_f64_copy(x);
    clip_in_place(static_cast<double*>(result.mutable_data()),
                  static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols), lo, hi);
  } else {
    // FLOAT32 keeps its layout; any other element type, and the sparse layout, is read as FLOAT32.
    result = Float32Elements(x).copy();
    clip_in_place(static_cast<float*>(result.mutable_data()),
                  static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols),
                  static_cast<float>(lo), static_cast<float>(hi));
  }
  store.values[outputs[0]] = std::move(result);
  return Status();
}

Status op_cast(ValueStore& store, int /*n_rows*/, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string target = attr_s(attrs, "output_dtype", "float32");
  // The element type of the result is FLOAT32 for every target; the target only decides rounding.
  Tensor result = Float32Elements(store.get(inputs[0])).copy();
  if (target == "int32" || target == "int64") {
    auto* values = static_cast<float*>(result.mutable_data());
    const size_t count = static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols);
    for (size_t i = 0; i < count; ++i) values[i] = std::round(values[i]);
  }
  store.values[outputs[0]] = std::move(result);
  return Status();
}

Status op_sparse_to_dense(ValueStore& store, int /*n_rows*/, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  if (inputs.empty() || outputs.empty()) return Status();
  Tensor result = store.get(inputs[0]).to_float32();
  store.values[outputs[0]] = std::move(result);
  return Status();
}

Status op_dense_to_sparse(ValueStore& store, int /*n_rows*/, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  if (inputs.empty() || outputs.empty()) return Status();
  // to_sparse reads its source as packed 32-bit floats, so it only ever sees a FLOAT32 reading.
  const Float32Elements elements(store.get(inputs[0]));
  Tensor dense = elements.copy();
  Tensor result = Tensor::to_sparse(dense, 0.0f);
  store.values[outputs[0]] = std::move(result);
  return Status();
}

}  // namespace zyvo::rt::impl
