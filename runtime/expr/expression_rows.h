// How the value of an expression follows the rows of the run that evaluates it, worked out at
// load from how the values it names follow them and from what each function it applies reads of
// its arguments (argument_read.h), through the bodies of the user functions it calls with their
// arguments bound as a call binds them. Used by the row laws of the expression operators. Pure;
// safe on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/expr/expr.h"
#include "runtime/graph/row_law.h"
#include "runtime/graph/user_function.h"

namespace zyvo::rt::impl {

enum class ValueRows : uint8_t {
  // The same value in every row, whatever the run's rows: literals, values of one inline cell,
  // and what functions make of those alone.
  kSame,
  // Row i from row i of values of one row per row (and values the same in every row).
  kPerRow,
  // Anything else: a whole value of several cells read row by row (a block or a merged batch
  // would read its first rows, not the request's), a first-row read of a value that changes from
  // row to row, a name nothing holds, a name that resolves to no function, a call the analysis
  // does not follow to its end.
  kUnknown,
};

// The law of the value `name` where the expression's own scope looks it up; null when nothing
// holds it.
using NameLaw = std::function<std::optional<RowLaw>(const std::string& name)>;

// The rows of `expr`'s value. `functions` (null: none) are the user functions it may call, found
// as evaluation finds them; inside a body a name is the call's parameter, else the caller's, as
// evaluation scopes it.
ValueRows expression_rows(const Expr& expr, const NameLaw& law_of,
                          const UserFunctionMap* functions);

}  // namespace zyvo::rt::impl
