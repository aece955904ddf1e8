/*
 * Turns an operator's inputs and parameter tensors into plain row-major float or double arrays
 * with known bounds, and stores its result. Data is borrowed from the store when its type and
 * layout already fit, and is converted into owned memory otherwise. Matrix and parameter reads
 * share one measure of how many elements a tensor really holds: a short X is refused, while a
 * short parameter just reports a smaller size. Borrowed pointers are valid only while the source
 * tensor stays alive and unchanged.
 */
#include "runtime/ops/features/feature_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

// A view's elements lie in external memory, so the size of the owned buffer says nothing about
// them.
bool is_viewed(const Tensor& t) { return t.extras != nullptr && t.extras->external != nullptr; }

// Elements a dense tensor's memory really holds: the shape for a view or the inline slot, else
// no more than the owned buffer's bytes allow.
int64_t held_elements(const Tensor& t) {
  const int64_t shape = checked_element_count(t.rows, t.cols);
  if (t.layout == TensorLayout::SCALAR) return 1;
  if (is_viewed(t)) return shape;
  const int64_t in_buffer = t.store.data == nullptr
                                ? 0
                                : static_cast<int64_t>(t.store.nbytes / Tensor::elem_size(t.dtype));
  // A FLOAT32 tensor of shape 3 x 4 with a 40-byte buffer gives min(10, 12) = 10.
  return in_buffer < shape ? in_buffer : shape;
}

}  // namespace

StatusOr<FeatureMatrix> FeatureMatrix::form(const ValueStore& store,
                                            const std::vector<std::string>& inputs, int n_rows,
                                            std::string_view op_name) {
  FeatureMatrix x;
  if (inputs.size() != 1) {
    StatusOr<Tensor> joined = concat_inputs(store, inputs, n_rows, op_name);
    if (!joined.ok()) return joined.status();
    x.owned_ = std::move(joined).value();
    return x;
  }
  const Tensor& value = store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], value, n_rows); !s.ok()) return s;
  const bool floating = value.dtype == DataType::FLOAT32 || value.dtype == DataType::FLOAT64;
  // Sparse values are kept out of this branch because held_elements measures dense storage only;
  // they are converted below.
  if (floating && value.layout != TensorLayout::SPARSE_CSR) {
    if (held_elements(value) < checked_element_count(value.rows, value.cols)) {
      return op_error(op_name, "input '" + inputs[0] + "' holds fewer elements than its shape");
    }
    x.borrowed_ = &value;
    return x;
  }
  // A FLOAT64 value that gets here must be sparse, since the dense ones have already returned.
  x.owned_ = value.dtype == DataType::FLOAT64 ? value.to_float64() : value.to_float32();
  return x;
}

Tensor FeatureMatrix::take() {
  if (borrowed_ == nullptr) return std::move(owned_);
  // The reference is bound before borrowed_ is cleared, so the source can still be read for the
  // copy while this object already counts as empty.
  const Tensor& from = *borrowed_;
  borrowed_ = nullptr;
  // A fresh owned buffer: the borrowed value may be a view, which cannot be written.
  Tensor copy = Tensor::uninitialized(from.dtype, from.rows, from.cols);
  const size_t bytes =
      static_cast<size_t>(checked_byte_count(from.rows, from.cols, Tensor::elem_size(from.dtype)));
  // form() has checked that the source holds its full shape, so the copy stays in bounds. An empty
  // matrix skips memcpy, which must not be given null pointers even for zero bytes.
  if (bytes > 0) std::memcpy(copy.mutable_data(), from.data(), bytes);
  return copy;
}

// With one input, k = 0 and k = 1 give positions 1 and 2; with three inputs every k gives 3.
size_t parameter_position(const std::vector<std::string>& inputs, size_t k) {
  return inputs.size() == 1 ? 1 + k : inputs.size();
}

// A present tensor may still hold nothing: present() is then true and usable() false. rows() and
// cols() keep the source's shape even when size() is smaller than their product, so loops must be
// bounded by size().
template <FloatOrDouble T>
Parameter<T>::Parameter(const Tensor* source) {
  if (source == nullptr) return;
  present_ = true;
  rows_ = source->rows;
  cols_ = source->cols;
  if (source->dtype == kDataTypeOf<T> && source->layout != TensorLayout::SPARSE_CSR) {
    data_ = static_cast<const T*>(source->data());
    size_ = data_ == nullptr ? 0 : held_elements(*source);
    return;
  }
  const Tensor converted = std::is_same_v<T, float> ? source->to_float32() : source->to_float64();
  const auto* values = static_cast<const T*>(converted.data());
  const int64_t count = values == nullptr ? 0 : held_elements(converted);
  // The charge is taken before the vector allocates. The tensor made by the conversion is freed
  // when the constructor returns, so only this copy stays charged here.
  converted_memory_ = WorkingMemoryCharge(static_cast<uint64_t>(count) * sizeof(T));
  converted_.assign(values, values + count);
  // Set after assign, because the allocation there decides the address.
  data_ = converted_.data();
  size_ = count;
}

// The constructor's body is visible only here and the header declares these two instantiations
// extern, so both must be listed for other sources to link.
template class Parameter<float>;
template class Parameter<double>;

template <FloatOrDouble T>
Parameter<T> find_parameter(const ValueStore& store, const std::vector<std::string>& inputs,
                            size_t k, const AttrMap& attrs, const char* attr_name) {
  return Parameter<T>(resolve_t(store, inputs, parameter_position(inputs, k), attrs, attr_name));
}

template Parameter<float> find_parameter<float>(const ValueStore&, const std::vector<std::string>&,
                                                size_t, const AttrMap&, const char*);
template Parameter<double> find_parameter<double>(const ValueStore&,
                                                  const std::vector<std::string>&, size_t,
                                                  const AttrMap&, const char*);

void store_output(ValueStore& store, const std::vector<std::string>& outputs, Tensor result) {
  // Replaces a value already stored under that name. transform_x takes its own X first, so an
  // output may reuse the name of its input.
  store.values[outputs[0]] = std::move(result);
}

Status check_output_elements(std::string_view op_name, std::string_view what, int64_t rows,
                             int64_t cols) {
  // Dividing the cap avoids overflow in rows * cols, and rows == 0 is tested first to avoid
  // dividing by zero. With 65536 rows the limit is 32767 columns; 32768 would make 2^31 elements,
  // one too many.
  const bool fits = rows >= 0 && cols >= 0 && (rows == 0 || cols <= kMaxOperatorElements / rows);
  if (fits) return Status();
  // Only the message text of op_error is reused, so that the status carries REQUEST_TOO_LARGE as
  // its code.
  return Status(ErrorCode::REQUEST_TOO_LARGE,
                op_error(op_name, std::string(what) + " of " + std::to_string(rows) + " x " +
                                      std::to_string(cols) + " elements exceeds " +
                                      std::to_string(kMaxOperatorElements) + " elements")
                    .message());
}

int32_t truncate_to_int32(double v, int32_t out_of_range) {
  // Truncation keeps values in (-2^31 - 1, 2^31) inside the range; the comparisons are false
  // for NaN, so it falls to the fallback.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return out_of_range;
  return static_cast<int32_t>(v);
}

}  // namespace zyvo::rt::impl
