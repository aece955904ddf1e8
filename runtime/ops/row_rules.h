// The row laws operators register (OperatorEntry::rows): how output k follows the run's rows
// given how what the operator reads does. Each names what its operators do with their inputs;
// every rule but the copies leaves the outputs as they were when the node has no inputs or no
// outputs, as the operators then write nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "runtime/expr/attr_value.h"
#include "runtime/graph/row_law.h"

namespace zyvo::rt::impl {

// The signature of every rule (see RowsRule); each name declares one function.
using RowRule = std::optional<RowLaw>(const AttrMap& attrs, const NodeReads& reads, size_t k);

// Reads rows 0 .. n-1 of every input (a constant would give each block its own first rows):
// one row per row when every input is. Output 0 is written by every run that succeeds; the
// others may be left as they were (so in every rule below).
RowRule rows_of_inputs;
// The same for an operator that may succeed without writing (no table to work with).
RowRule rows_of_inputs_if_written;
// The same over input 0 alone; the other inputs are not read.
RowRule rows_of_first_input;
// Input 0 row by row, inputs 1 and on parameters: one row per row only when every parameter
// input is whole (a parameter taken from the request ties every row to the whole request).
RowRule rows_with_parameters;
// Cellwise over inputs that are row by row or one inline cell, which stands for every row.
RowRule cells_of_inputs;
// Output 0 is input 0, all of it, converted cell by cell: its law when it is one row per row or
// whole.
RowRule converted_first_input;

}  // namespace zyvo::rt::impl
