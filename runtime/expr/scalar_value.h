// ScalarVal: a literal scalar of a model file (bool, int64, float, double or string), as kept in
// expression literals and predicate operands and read once by loaders of other values.
// A plain value type: copies are independent; const access is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zyvo::rt::impl {

// Numbered after the model file's scalar members (field number minus one).
enum class ScalarKind : uint8_t {
  BOOL = 0,
  INT64 = 1,
  FLOAT = 2,
  DOUBLE = 3,
  STRING = 4,
};

// Only the member named by `kind` carries the value; every other member stays zero, false or
// empty. How a reader turns the value into a number is the reader's rule, not this type's.
struct ScalarVal {
  ScalarKind kind = ScalarKind::DOUBLE;
  bool b = false;
  int64_t i = 0;
  float f = 0.0f;
  double d = 0.0;
  std::string s;
};

}  // namespace zyvo::rt::impl
