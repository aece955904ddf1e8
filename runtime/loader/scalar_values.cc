/*
 * Copies the member set in a protobuf scalar into a ScalarVal tagged with its kind, and reads such
 * a value as a double where a number is needed.
 */
#include "runtime/loader/scalar_values.h"

#include <limits>

namespace zyvo::rt::impl {

ScalarVal scalar_val(const zyvo::Scalar& scalar) {
  ScalarVal result;
  switch (scalar.value_case()) {
    case zyvo::Scalar::kBoolValue:
      result.kind = ScalarKind::BOOL;
      result.b = scalar.bool_value();
      break;
    case zyvo::Scalar::kIntValue:
      result.kind = ScalarKind::INT64;
      result.i = scalar.int_value();
      break;
    case zyvo::Scalar::kFloatValue:
      result.kind = ScalarKind::FLOAT;
      result.f = scalar.float_value();
      break;
    case zyvo::Scalar::kDoubleValue:
      result.kind = ScalarKind::DOUBLE;
      result.d = scalar.double_value();
      break;
    case zyvo::Scalar::kStringValue:
      result.kind = ScalarKind::STRING;
      result.s = scalar.string_value();
      break;
    case zyvo::Scalar::VALUE_NOT_SET:
      result.kind = ScalarKind::DOUBLE;
      result.d = 0.0;
      break;
  }
  return result;
}

double scalar_as_double(const ScalarVal& value) {
  switch (value.kind) {
    case ScalarKind::BOOL:
      return value.b ? 1.0 : 0.0;
    case ScalarKind::INT64:
      // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(value.i);
    case ScalarKind::FLOAT:
      return static_cast<double>(value.f);
    case ScalarKind::DOUBLE:
      return value.d;
    case ScalarKind::STRING:
      break;
  }
  // Strings leave the switch and end here. Their text is never parsed, so even "3" gives NaN,
  // which a caller can tell from a real 0.
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace zyvo::rt::impl
