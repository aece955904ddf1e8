// The "zyvo.core" operators that merge the outputs of several models or branches: cellwise
// reductions, row selection, label votes and the soft vote. Registered by register_core;
// stateless, safe on any number of threads.
#pragma once

#include "runtime/ops/core_tensor_ops.h"

namespace zyvo::rt::impl {

// Each returns OK without writing when it has no input or no output name (Select: fewer than two
// input names). Inputs with fewer rows than the run, or narrower than the result they feed, fail
// with INVALID_ARGUMENT "zyvo.core/<Name>: ..." naming the input, and write nothing.

// Cellwise reductions over inputs of inputs[0]'s shape (a 1 x 1 input counts for every cell);
// FLOAT64 when inputs[0] is FLOAT64, else FLOAT32.
OperatorFunction op_sum;               // sum of the cell's values
OperatorFunction op_average;           // sum / number of inputs
OperatorFunction op_min;               // smallest, NaN only when first
OperatorFunction op_max;               // largest, NaN only when first
OperatorFunction op_median;            // upper median; NaN orders after every number
OperatorFunction op_weighted_sum;      // sum of "weights" x values; one input: columns scaled
OperatorFunction op_weighted_average;  // weighted sum / total weight
OperatorFunction op_weighted_median;   // lower weighted median; NaN orders after every number

// Row selection; FLOAT32 results.
OperatorFunction op_select;  // row r of candidate inputs[1 + index(r)], clamped
OperatorFunction op_argmax;  // column of each row's greatest score
OperatorFunction op_select_by_primary_secondary_score;  // argmax of primary, ties by secondary

// Label votes; labels are inputs' column 0 truncated to 32 bits; FLOAT32 results.
OperatorFunction op_majority_vote;           // most frequent label, ties to the smallest
OperatorFunction op_weighted_majority_vote;  // label of greatest summed weight
OperatorFunction op_samme_vote;              // SAMME class probabilities and class

// Weighted average of probability rows (or of single-column class scores), with the label.
OperatorFunction op_soft_vote;

// Load-time checks, which the runs call too.
OperatorCheck check_select_by_primary_secondary_score;  // two inputs and an output
OperatorCheck check_samme_vote;  // with an input and an output, "n_classes" of at most 2^20

// Row laws of the operators above that do not follow one of the shared rules.
RowRule select_rows;             // every input row by row, from two inputs on
RowRule primary_secondary_rows;  // inputs 0 and 1 row by row
RowRule weighted_sum_rows;       // one input: its rows; several: cellwise
RowRule soft_vote_rows;          // one input: its rows; see soft_vote_op.cc

}  // namespace zyvo::rt::impl
