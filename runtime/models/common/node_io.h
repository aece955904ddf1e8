// Input gathering and output scattering shared by every model node (tree ensemble, linear, naive
// Bayes, clustering, SVM, neural network): named graph values in, one row-major feature matrix
// out; a score matrix in, named output tensors out. Stateless; each call touches only the store
// it is given, which belongs to the calling thread.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

class ValueStore;

// The named inputs side by side, in name order, as one dense rows x W matrix (W the sum of the
// inputs' column counts) of FLOAT64 when `want` is FLOAT64, or when `want` is UNSPECIFIED and the
// first input is FLOAT64, else FLOAT32; 1 x 1 takes the SCALAR layout. When one input already is
// that matrix (the only one with columns, dense, of that element type) the result is a view of its
// memory, valid while the input stays in the store: read it, never write through it. Otherwise
// inputs of another element type or layout are converted as Tensor::to_float32/64 convert them,
// into a buffer of the result's own. Throws std::runtime_error with the value store's message for a
// name found nowhere, and "zyvo: input
// '<name>' has <k> rows, expected <rows>" for an input shorter than `rows` (see SlotMatrix).
Tensor gather_slots(const ValueStore& store, const std::vector<std::string>& names, int rows,
                    DataType want);

// Stores the row-major rows x cols block `data` (FLOAT32 tensors for float, FLOAT64 for double):
// with one name, the whole block under it; with several, column k under name k for every k below
// both the name count and cols. Replaces values of the same name in the store's own values.
template <typename T>
void scatter_outputs(ValueStore& store, const std::vector<std::string>& names, const T* data,
                     int rows, int cols);

}  // namespace zyvo::rt::impl
