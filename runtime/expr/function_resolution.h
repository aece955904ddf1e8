// What the name of a function application calls, for a given number of arguments, and the
// failure that an application which calls nothing gives whatever its arguments hold. Shared by
// evaluation (function_apply.cc) and by the load-time check of the operators that evaluate
// expressions, so that a load refuses exactly what every evaluation would fail. Pure; safe on any
// number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/status.h"
#include "runtime/expr/argument_read.h"
#include "runtime/expr/expr.h"
#include "runtime/expr/function_table.h"
#include "runtime/graph/user_function.h"

namespace zyvo::rt::impl {

enum class FunctionKind : uint8_t {
  SPECIAL_FORM,
  STRING_FUNCTION,
  BUILTIN,
  USER_FUNCTION,
  NONE,  // `failure` says why
};

struct ResolvedFunction {
  FunctionKind kind = FunctionKind::NONE;
  // The name special forms, string functions and built-ins are looked up under: the name without
  // a leading "zyvo.functions." when something follows it. Views the caller's name.
  std::string_view lookup_name;
  const BuiltinFunction* builtin = nullptr;  // BUILTIN
  const UserFunction* user = nullptr;        // USER_FUNCTION, owned by the caller's map
  // Set when the application fails whatever its arguments hold: UNKNOWN_OPERATION "unknown
  // expression function '<name>'" for a name that resolves to nothing, INVALID_ARGUMENT
  // "function '<name>' expects P argument(s), got K" for a built-in given fewer arguments than it
  // reads or a user function given another number than it declares (kind says which).
  Status failure;
};

// Resolves `function` (the name as the file writes it) applied to `n_args` arguments, in this
// order: a special form that takes that many, a string function, a built-in, then, under the name
// exactly as written, a user function of `functions` (null: none).
ResolvedFunction resolve_function(const std::string& function, size_t n_args,
                                  const UserFunctionMap* functions);

// What the function `resolved` resolves to, applied to `n_args` arguments, reads of argument
// `position`: as a special form or a built-in declares it; a string function reads none. A user
// function's reads are those of its body (expression_rows.h); for it, and for a name that
// resolves to nothing, every argument counts as read row by row.
ArgumentRead argument_read(const ResolvedFunction& resolved, size_t position, size_t n_args);

// INVALID_ARGUMENT "function '<name>': user-function calls nested deeper than 256", the failure
// of a call made with that many calls open.
Status nesting_failure(const std::string& function);

// INVALID_ARGUMENT "function '<name>': more than 65536 user-function calls in one evaluation",
// the failure of the call that one outermost evaluation makes past that many.
Status call_count_failure(const std::string& function);

// The failure that every evaluation of `expr` meets for a reason its names alone fix, the first in
// evaluation order (arguments left to right, then the function, then a user function's body), or
// OK. It resolves every application of the tree, and of the bodies of the user functions of
// `functions` that it calls, as evaluation does; a call that would open more than 256 user calls,
// and a user function reached again from its own body (whose calls never end, since every
// application evaluates all its arguments), give the nesting failure that evaluation reaches.
// When every name resolves, an evaluation that would make more than 65536 user-function calls
// (functions that each call the next twice) gives the call-count failure of the call past them.
// Column names are not looked at. Each body is walked once.
Status check_function_names(const Expr& expr, const UserFunctionMap& functions);

}  // namespace zyvo::rt::impl
