// Column scalers (standard, robust, max-abs, min-max). A parameter shorter than X's width
// transforms only the columns it has elements for.
#include <algorithm>
#include <cmath>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

// Columns of a width-`cols` row that parameter `p` serves.
template <typename T>
int served_columns(const Parameter<T>& p, int cols) {
  // The minimum is taken in 64 bits and is at most cols, so the narrowing to int loses nothing.
  // Three elements against five columns serve columns 0 to 2.
  return static_cast<int>(std::min<int64_t>(p.size(), cols));
}

// x <- x - c[j] where c has an element, then x <- x / s[j] where s[j] != 0 (NaN included).
template <typename T>
void center_and_scale(T* values, int rows, int cols, const Parameter<T>& center,
                      const Parameter<T>& scale) {
  // The two counts are independent. With four columns, three centers and two scales, columns 0 and
  // 1 are centred and divided, column 2 is only centred and column 3 keeps its value.
  const int centered = served_columns(center, cols);
  const int scaled = served_columns(scale, cols);
  for (int i = 0; i < rows; ++i) {
    // The row offset is computed in 64 bits because rows times cols can exceed the range of int.
    T* row = values + int64_t{i} * cols;
    for (int j = 0; j < centered; ++j) row[j] -= center[j];
    for (int j = 0; j < scaled; ++j) {
      // A zero scale skips the division, which would give infinity or NaN, but the centring above
      // stays: 5 with center 3 and scale 0 becomes 2.
      if (scale[j] != T(0)) row[j] /= scale[j];
    }
  }
}

// Shared body of the standard and robust scalers, which differ here only in the operator name and
// in the name under which the center is looked up.
Status center_scale_op(const char* op_name, const char* center_name, ValueStore& store, int n_rows,
                       const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return transform_x(store, n_rows, inputs, outputs, op_name,
                     [&](auto tag, auto* values, int rows, int cols) {
                       using T = decltype(tag);
                       // Both lookups sit inside the callback because their element type T is
                       // known only there, from the tag that transform_x passes.
                       const auto center = find_parameter<T>(store, inputs, 0, attrs, center_name);
                       const auto scale = find_parameter<T>(store, inputs, 1, attrs, "scale");
                       center_and_scale(values, rows, cols, center, scale);
                     });
}

double float_attr_or(const AttrMap& attrs, const char* name, double fallback) {
  const AttrVal* a = attr_of_kind(attrs, name, AttrKind::FLOAT);
  return a != nullptr ? a->f : fallback;
}

}  // namespace

Status op_standard_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return center_scale_op("zyvo.feature/StandardScaler", "mean", store, n_rows, inputs, outputs,
                         attrs);
}

Status op_robust_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return center_scale_op("zyvo.feature/RobustScaler", "center", store, n_rows, inputs, outputs,
                         attrs);
}

Status op_max_abs_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return transform_x(store, n_rows, inputs, outputs, "zyvo.feature/MaxAbsScaler",
                     [&](auto tag, auto* values, int rows, int cols) {
                       using T = decltype(tag);
                       const auto scale = find_parameter<T>(store, inputs, 0, attrs, "scale");
                       // The default-constructed parameter fills the center slot, as this scaler
                       // has only a divisor to apply.
                       center_and_scale(values, rows, cols, Parameter<T>(), scale);
                     });
}

Status op_minmax_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return transform_x(store, n_rows, inputs, outputs, "zyvo.feature/MinMaxScaler",
                     [&](auto tag, auto* values, int rows, int cols) {
                       using T = decltype(tag);
                       const auto data_min = find_parameter<T>(store, inputs, 0, attrs, "data_min");
                       // Stored files carry the divisor of each column under this name; it is used
                       // as given.
                       const auto divisor = find_parameter<T>(store, inputs, 1, attrs, "data_max");
                       const T lo = static_cast<T>(float_attr_or(attrs, "feature_range_min", 0.0));
                       const T hi = static_cast<T>(float_attr_or(attrs, "feature_range_max", 1.0));
                       // The range is used as given: a maximum below the minimum makes span
                       // negative and reverses the order of the values.
                       const T span = hi - lo;
                       const int shifted = served_columns(data_min, cols);
                       const int divided = served_columns(divisor, cols);
                       for (int i = 0; i < rows; ++i) {
                         T* row = values + int64_t{i} * cols;
                         // Shift, division and range mapping must run in this order. With data_min
                         // 10, divisor 20 and range -1 to 1, the value 25 becomes 15, then 0.75,
                         // then 0.75 * 2 - 1 = 0.5. Nothing is clamped, so 50 becomes 2, then 3,
                         // outside the range.
                         for (int j = 0; j < shifted; ++j) row[j] -= data_min[j];
                         for (int j = 0; j < divided; ++j) {
                           if (divisor[j] != T(0)) row[j] /= divisor[j];
                         }
                         // Unlike the two loops above, this one covers every column, including
                         // those past the end of both parameters: such a column still becomes x *
                         // span + lo. The default range has span 1 and lo 0, which keeps the
                         // value.
                         for (int j = 0; j < cols; ++j) row[j] = std::fma(row[j], span, lo);
                       }
                     });
}

}  // namespace zyvo::rt::impl
