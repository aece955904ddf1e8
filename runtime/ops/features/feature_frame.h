// The frame every feature operator shares: forming the input matrix X, finding parameters by
// position, the FLOAT32 / FLOAT64 path, parameter reads that stop at a tensor's end, the element
// cap on tensors an operator makes, and range-checked float-to-int truncation.
// Called by the operator functions of runtime/ops/features; everything here only reads the store
// and the attributes, or works on the caller's own objects, so it is safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/core/float_or_double.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/working_memory.h"
#include "runtime/expr/attr_value.h"

namespace zyvo::rt::impl {

class ValueStore;

template <FloatOrDouble T>
inline constexpr DataType kDataTypeOf =
    std::is_same_v<T, float> ? DataType::FLOAT32 : DataType::FLOAT64;

// The input matrix X of one call: a dense FLOAT32 or FLOAT64 matrix (SCALAR when 1 x 1) with at
// least the run's row count of rows. It either borrows a single input from the store (valid for
// the call) or owns a conversion or concatenation. Move-only.
class FeatureMatrix {
 public:
  // One input: that value, with its element type when it is dense (or inline) FLOAT32 or FLOAT64;
  // a sparse FLOAT64 input as its dense FLOAT64 form; anything else as its dense FLOAT32 form.
  // Several inputs: their FLOAT32 concatenation over n_rows rows. An input with fewer than n_rows
  // rows, or a dense input whose buffer holds less than its shape, fails with INVALID_ARGUMENT
  // under op_name. A name found nowhere throws the store's not-found error. `inputs` is not empty.
  static StatusOr<FeatureMatrix> form(const ValueStore& store,
                                      const std::vector<std::string>& inputs, int n_rows,
                                      std::string_view op_name);

  FeatureMatrix(FeatureMatrix&&) noexcept = default;
  FeatureMatrix& operator=(FeatureMatrix&&) noexcept = default;
  FeatureMatrix(const FeatureMatrix&) = delete;
  FeatureMatrix& operator=(const FeatureMatrix&) = delete;

  bool is_f64() const { return tensor().dtype == DataType::FLOAT64; }
  int rows() const { return tensor().rows; }
  int cols() const { return tensor().cols; }
  // Row-major elements; T must match is_f64().
  template <FloatOrDouble T>
  const T* data() const {
    return static_cast<const T*>(tensor().data());
  }
  const Tensor& tensor() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  // Whether X is an input of the store, read in place (else a conversion the call owns).
  bool borrowed() const { return borrowed_ != nullptr; }
  // X as a tensor the caller owns and may write in place: the owned matrix itself, or a copy of
  // the borrowed one. Leaves this object empty.
  Tensor take();

 private:
  FeatureMatrix() = default;
  const Tensor* borrowed_ = nullptr;
  Tensor owned_;
};

// Runs fn(T{}) with T = double when X is FLOAT64, else with T = float, and returns its result.
template <typename Fn>
decltype(auto) on_precision(const FeatureMatrix& x, Fn&& fn) {
  if (x.is_f64()) return fn(double{});
  return fn(float{});
}

// The frame of an operator that transforms X in place and cannot fail on its own: empty input or
// output lists succeed at once and write nothing; X is formed (its failures are returned), then
// body(T{}, values, rows, cols) transforms the first `rows` rows (the run's row count) of X's
// row-major values on path T, and X, with its shape and layout, is stored under outputs[0].
template <typename Body>
Status transform_x(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, std::string_view op_name, Body&& body);

// The input position at which an operator that forms X asks for its parameter number k (0 for the
// first): 1 + k with one input, the number of inputs with several. Both lie past the input list,
// so such parameters always come from their tensor-reference attributes.
size_t parameter_position(const std::vector<std::string>& inputs, size_t k);

// A parameter tensor read as a flat row-major sequence of T. Missing when the tensor was not found.
// A tensor of the path's element type in the DENSE or SCALAR layout is read in place (it must
// outlive this object); any other is converted once. size() counts the elements the tensor really
// holds, so no read goes past its end. Move-only.
template <FloatOrDouble T>
class Parameter {
 public:
  Parameter() = default;
  explicit Parameter(const Tensor* source);
  Parameter(Parameter&&) noexcept = default;
  Parameter& operator=(Parameter&&) noexcept = default;
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  bool present() const { return present_; }
  // Present and holding at least one element.
  bool usable() const { return size_ > 0; }
  int64_t size() const { return size_; }
  // The tensor's own shape (0 x 0 when missing).
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const T* data() const { return data_; }
  // Element k; k < size().
  T operator[](int64_t k) const { return data_[k]; }

 private:
  WorkingMemoryCharge converted_memory_;  // what converted_ takes of the prediction
  std::vector<T> converted_;  // a heap copy, so that moving this object keeps data_ valid
  const T* data_ = nullptr;
  int64_t size_ = 0;
  int rows_ = 0;
  int cols_ = 0;
  bool present_ = false;
};

extern template class Parameter<float>;
extern template class Parameter<double>;

// Parameter number k of an operator that forms X (see parameter_position), read on path T.
template <FloatOrDouble T>
Parameter<T> find_parameter(const ValueStore& store, const std::vector<std::string>& inputs,
                            size_t k, const AttrMap& attrs, const char* attr_name);

// Moves `result` into the store's own values under outputs[0]; `outputs` is not empty.
void store_output(ValueStore& store, const std::vector<std::string>& outputs, Tensor result);

// Sizes at run time, computed in 64 bits. No tensor an operator makes holds more than
// kMaxOperatorElements elements (its shape and indices are 32-bit); the memory a prediction takes
// is bounded where its tensors are allocated (runtime/core/working_memory.h), and what the text
// operators build outside tensors (token lists, rewritten strings) by the block budget of the run
// (judge_block_bytes in runtime/graph/value_store.h).
inline constexpr int64_t kMaxOperatorElements = 2147483647;

// OK when rows x cols is at most kMaxOperatorElements (and neither is negative), else
// REQUEST_TOO_LARGE (the request's size is at fault) "<op_name>: <what> of R x C elements exceeds
// 2147483647 elements".
Status check_output_elements(std::string_view op_name, std::string_view what, int64_t rows,
                             int64_t cols);

// v truncated toward zero to a 32-bit integer; NaN and values whose truncation lies outside the
// 32-bit range give `out_of_range` (attr_i gives INT32_MIN in the same cases).
int32_t truncate_to_int32(double v, int32_t out_of_range);

template <typename Body>
Status transform_x(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, std::string_view op_name, Body&& body) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, op_name);
  if (!formed.ok()) return formed.status();
  const bool f64 = formed.value().is_f64();
  Tensor x = formed.value().take();
  const int rows = n_rows > 0 ? n_rows : 0;  // form() guarantees X has at least these rows
  if (f64) {
    body(double{}, static_cast<double*>(x.mutable_data()), rows, x.cols);
  } else {
    body(float{}, static_cast<float*>(x.mutable_data()), rows, x.cols);
  }
  store_output(store, outputs, std::move(x));
  return Status();
}

}  // namespace zyvo::rt::impl
