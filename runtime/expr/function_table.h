// The built-in expression functions by name: the 55 numeric functions with their row kernels and
// arities, and the recognised string-function names, which compute nothing. Internal to function
// application. Both tables are constants built at compile time; lookups take no lock and build no
// string, so any number of threads may resolve names at once.
#pragma once

#include <span>
#include <string_view>

#include "runtime/expr/argument_read.h"
#include "runtime/expr/function_kernels.h"

namespace zyvo::rt::impl {

struct BuiltinFunction {
  std::string_view name;
  RowKernel kernel = nullptr;
  // The number of argument lists the kernel reads (1 or 2); an application may pass more, which
  // are evaluated and not read.
  int arity = 1;
  // How the kernel reads each of those `arity` lists. Every built-in computes row i from row i of
  // its arguments alone; a function that read another row would say so here.
  ArgumentRead reads = ArgumentRead::kEachRow;
};

// The built-in numeric function named exactly `name` (case-sensitive, no prefix handling), or
// null when there is none.
const BuiltinFunction* find_builtin_function(std::string_view name) noexcept;

// Every built-in, in the table's order (aliases after the functions they stand for).
std::span<const BuiltinFunction> builtin_functions() noexcept;

// The string-function names, in the list's order.
std::span<const std::string_view> string_function_names() noexcept;

// True for the string-function names that are recognised but yield NaN in every row.
bool is_string_function(std::string_view name) noexcept;

}  // namespace zyvo::rt::impl
