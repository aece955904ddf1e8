// Helpers shared by the built-in operators: attribute getters, parameter-tensor lookup, input
// concatenation, dense float reading and the operators' error status. Called only by operator
// functions; all are pure readers of the store and attributes, safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/expr/attr_value.h"

namespace zyvo::rt::impl {

class ValueStore;

// INT narrowed to its low 32 bits; FLOAT truncated toward zero (NaN and values outside the
// 32-bit range give INT32_MIN); INTS its first element (an empty list gives the default); absent
// or any other kind: the default.
int attr_i(const AttrMap& attrs, const std::string& name, int default_value);
// BOOL its value; INT true when non-zero; absent or any other kind: the default.
bool attr_b(const AttrMap& attrs, const std::string& name, bool default_value);
// STRING its value; absent or any other kind: the default.
std::string attr_s(const AttrMap& attrs, const std::string& name, const std::string& default_value);

// The attribute `name` when it is present with kind `kind`, else null (a wrong kind counts as
// absent).
const AttrVal* attr_of_kind(const AttrMap& attrs, const std::string& name, AttrKind kind);

// A parameter tensor given either as the extra input inputs[index] (when that name is visible in
// the store) or as the constant named by the attribute's tensor reference; null when neither is
// found. The pointer is valid while the store holds the value.
const Tensor* resolve_t(const ValueStore& store, const std::vector<std::string>& inputs,
                        size_t index, const AttrMap& attrs, const char* attr_name);

// The inputs side by side, in input order, as one FLOAT32 [n_rows, sum of column counts] matrix;
// inputs of another element type or layout are converted to FLOAT32 first. An input with fewer
// than n_rows rows fails with INVALID_ARGUMENT "<op_name>: input '<name>' has R rows, expected N".
// A name found nowhere throws the store's not-found error.
StatusOr<Tensor> concat_inputs(const ValueStore& store, const std::vector<std::string>& inputs,
                               int n_rows, std::string_view op_name);

// INVALID_ARGUMENT with "<op_name>: <detail>", the form of every error an operator detects.
Status op_error(std::string_view op_name, std::string_view detail);

// A FLOAT32 row-major reading of a tensor: the tensor's own elements when it is FLOAT32 in the
// DENSE or SCALAR layout, else a converted copy owned by this object. Borrows `source`, which must
// outlive it.
class Float32Elements {
 public:
  explicit Float32Elements(const Tensor& source);
  Float32Elements(const Float32Elements&) = delete;
  Float32Elements& operator=(const Float32Elements&) = delete;

  const float* data() const { return data_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Element (r, c); r < rows(), c < cols().
  float at(int64_t r, int64_t c) const { return data_[r * cols_ + c]; }
  // An owned dense FLOAT32 copy of all rows x cols elements (SCALAR when 1 x 1).
  Tensor copy() const;

 private:
  Tensor converted_;
  const float* data_ = nullptr;
  int rows_ = 0;
  int cols_ = 0;
};

// OK when `value` has at least n_rows rows, else INVALID_ARGUMENT naming the input.
Status require_rows(std::string_view op_name, const std::string& input_name, const Tensor& value,
                    int n_rows);

}  // namespace zyvo::rt::impl
