// What a function's value in one row reads of each of its arguments: the row law that every
// built-in function and special form declares beside its computation, and that the row analysis
// of expressions (expression_rows.h) goes by.
#pragma once

#include <cstdint>

namespace zyvo::rt::impl {

enum class ArgumentRead : uint8_t {
  kEachRow,   // row i of the argument for row i of the value
  kFirstRow,  // the argument's first row, for every row of the value: the value of a row then
              // depends on the run's first row
  kNotRead,   // evaluated, never read
};

}  // namespace zyvo::rt::impl
