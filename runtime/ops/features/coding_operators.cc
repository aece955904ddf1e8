/*
 * Shared helpers for the coding operators: one reads a number stored under either of two attribute
 * kinds, the other checks an input's extent before its elements are read by index.
 */
#include "runtime/ops/features/coding_operators.h"

#include "runtime/core/tensor_size.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

float float_or_int_setting(const AttrMap& attrs, const std::string& name, float default_value) {
  if (const AttrVal* a = attr_of_kind(attrs, name, AttrKind::FLOAT))
    return static_cast<float>(a->f);
  if (const AttrVal* a = attr_of_kind(attrs, name, AttrKind::INT)) return static_cast<float>(a->i);
  return default_value;
}

Status require_whole_input(std::string_view op_name, const std::string& name, const Tensor& value,
                           const Parameter<double>& values, int n_rows) {
  if (Status s = require_rows(op_name, name, value, n_rows); !s.ok()) return s;
  // Enough rows does not imply enough elements: a 4 x 3 value passes the row check for 4 rows, yet
  // holding 10 elements it has nothing at index 11.
  if (values.size() < checked_element_count(value.rows, value.cols))
    return op_error(op_name, "input '" + name + "' holds fewer elements than its shape");
  return Status();
}

}  // namespace zyvo::rt::impl
