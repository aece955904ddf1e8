// The expression operators: "zyvo.core"/Derive and "zyvo.functions"/Compute evaluate the
// expression attribute "expr" over the run's rows and store one FLOAT32 result. Registered by
// register_core; stateless, safe on any number of threads (each run has its own store).
#pragma once

#include "runtime/ops/core_tensor_ops.h"

namespace zyvo::rt::impl {

// Both check "expr" first (an attribute of another kind counts as missing) even with no inputs or
// outputs, return a failed evaluation's status unchanged, and store nothing on failure or when
// there is no output name.
//
// Derive: with inputs[0] more than one column wide, the expression runs once per column with that
// name bound to the column alone and the results form an [n, columns] FLOAT32 tensor (an input of
// another element type or layout is read as FLOAT32; one with fewer than n rows fails with
// INVALID_ARGUMENT); otherwise it runs once and gives [n, 1].
OperatorFunction op_derive;
// Compute: inputs are ignored; the expression runs once and gives [n, 1].
OperatorFunction op_compute;

// Load-time checks, which the runs call first: "expr" present; at load also every function name
// the expression and the user functions it calls apply resolves (check_function_names), so that
// a model whose every run would fail on a name does not load.
OperatorCheck check_derive;
OperatorCheck check_compute;

// Row laws: output 0 is one row per row when the expression's value is (expression_rows.h: every
// value it reads, through the user functions it calls, row by row or one inline cell, and every
// argument a function reads from its first row the same in every row), and Derive's inputs[0] is
// row by row or one inline cell; not known otherwise.
RowRule derive_rows;
RowRule compute_rows;

}  // namespace zyvo::rt::impl
