// The single float a literal scalar stands for when expressions and predicates compute with it.
// Internal to expression and predicate evaluation; pure.
#pragma once

#include <limits>

#include "runtime/expr/scalar_value.h"

namespace zyvo::rt::impl {

// BOOL 1 or 0, INT64 the nearest float, FLOAT as is, DOUBLE rounded, STRING NaN.
inline float literal_as_float(const ScalarVal& value) {
  switch (value.kind) {
    case ScalarKind::BOOL:
      return value.b ? 1.0f : 0.0f;
    case ScalarKind::INT64:
      return static_cast<float>(value.i);
    case ScalarKind::FLOAT:
      return value.f;
    case ScalarKind::DOUBLE:
      return static_cast<float>(value.d);
    case ScalarKind::STRING:
      break;
  }
  return std::numeric_limits<float>::quiet_NaN();
}

}  // namespace zyvo::rt::impl
