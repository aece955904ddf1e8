// The "zyvo.core" tensor operators that move, copy, convert and reshape values between nodes
// (Identity, Concat, Gather, TakeSlots, Clip, Cast, Reshape, Split, SparseToDense, DenseToSparse).
// Registered by register_core; stateless, safe on any number of threads.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"
#include "runtime/ops/check_context.h"
#include "runtime/ops/row_rules.h"

namespace zyvo::rt::impl {

class ValueStore;

// The signature every operator function has (see OpFn); each name below declares one function.
using OperatorFunction = Status(ValueStore& store, int n_rows,
                                const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs,
                                const std::unordered_map<std::string, AttrVal>& attrs);
// The signature of an operator's load-time check (see AttrCheck).
using OperatorCheck = Status(const CheckContext& node);

// Each returns OK without writing when it has no input or no output name. Indices, sections and
// shapes that do not fit the input, and inputs with fewer rows than the run, fail with
// INVALID_ARGUMENT "zyvo.core/<Name>: ..." and write nothing.
OperatorFunction op_identity;         // outputs[i] = deep copy of inputs[i]
OperatorFunction op_concat;           // inputs side by side, FLOAT32
OperatorFunction op_gather;           // columns "indices" of inputs[0]
OperatorFunction op_take_slots;       // columns "indices" of all inputs side by side
OperatorFunction op_clip;             // elements bounded by "min" and "max"
OperatorFunction op_cast;             // FLOAT32, rounded for "output_dtype" int32 / int64
OperatorFunction op_reshape;          // elements in row-major order under "new_shape"
OperatorFunction op_split;            // consecutive column blocks of widths "sections"
OperatorFunction op_sparse_to_dense;  // dense FLOAT32
OperatorFunction op_dense_to_sparse;  // FLOAT32 CSR of the non-zero elements

// Load-time checks, which the runs call too; with an input and an output:
OperatorCheck check_reshape;  // two "new_shape" entries that no input can satisfy
OperatorCheck check_split;    // a negative section among those that get an output

// Row laws of the operators above that do not follow one of the shared rules.
RowRule identity_rows;  // output i: input i's law, exactly
RowRule gather_rows;    // without "indices" a copy of input 0, else its rows
RowRule reshape_rows;   // see tensor_ops_shape.cc
RowRule split_rows;     // without "sections" a copy of input 0, else its rows

}  // namespace zyvo::rt::impl
