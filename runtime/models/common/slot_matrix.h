// The named inputs of a model node side by side, in name order, as one row-major matrix of the
// node's precision: read in place when one input already is that matrix, otherwise copied and
// converted a block of rows at a time into the caller's memory (for_each_row_block lends it
// per-thread scratch). gather_slots and the model nodes build on it. A SlotMatrix reads the
// store's values, which must outlive it unchanged; it belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/core/float_or_double.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/core/thread_scratch.h"

namespace zyvo::rt::impl {

class ValueStore;

class SlotMatrix {
 public:
  // Looks every name up (ValueStore::get: a name found nowhere throws the store's message) and
  // checks that each input with columns has at least `rows` rows ("zyvo: input '<name>' has <k>
  // rows, expected <rows>") and holds the bytes of those rows, and that the widths add up to at
  // most 2^31 - 1 columns. The matrix is FLOAT64 when `want` is FLOAT64, else FLOAT32; inputs of
  // another element type or layout are converted as Tensor::to_float32 / to_float64 convert them.
  SlotMatrix(const ValueStore& store, const std::vector<std::string>& names, int rows,
             DataType want);
  // Parts may point into the matrix's own conversions: it stays where it was made.
  SlotMatrix(const SlotMatrix&) = delete;
  SlotMatrix& operator=(const SlotMatrix&) = delete;

  DataType dtype() const { return type_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The whole matrix when one input of the store holds it as it stands (the only input with
  // columns, dense, of the matrix's element type): valid while that input lives, also after the
  // SlotMatrix is gone. Null otherwise.
  const void* in_place() const { return in_place_; }

  // Writes rows [first, first + count) of the matrix to `out`: count x cols() elements of
  // dtype(), row-major. Every element is written.
  void write_rows(int first, int count, void* out) const;

 private:
  // One input with columns: where its elements are read, and at which column they land.
  struct Part {
    const void* data = nullptr;  // the input's dense elements, or those of `converted`
    DataType type = DataType::FLOAT32;
    int cols = 0;
    int offset = 0;
    Tensor converted;  // the input converted whole (inline and sparse inputs only)
    bool is_converted = false;
  };

  DataType type_ = DataType::FLOAT32;
  int rows_ = 0;
  int cols_ = 0;
  const void* in_place_ = nullptr;
  std::vector<Part> parts_;
};

// OK when the model has no features (it reads no column, so any width serves it) or the matrix
// has exactly `features` columns; otherwise INVALID_ARGUMENT "zyvo: <model> input has <cols>
// features, model expects <features>".
Status check_input_width(const SlotMatrix& matrix, int features, std::string_view model);

// Rows per block of a matrix `cols` elements of `elem_size` bytes wide that is written out block
// by block: about 256 KiB a block, so that a block stays in cache while a kernel reads it.
int row_block_size(int rows, int cols, size_t elem_size);

struct SlotBlockScratch;

// Calls body(const T* X, int first, int count) over consecutive row blocks that cover
// [0, matrix.rows()), in order, X being rows [first, first + count) of the matrix (count x cols
// values). An in-place matrix is one block; otherwise each block is written into per-thread
// scratch that X points into until body returns. T must be the matrix's element type. No block
// for zero rows.
template <FloatOrDouble T, class Body>
void for_each_row_block(const SlotMatrix& matrix, Body&& body) {
  const int rows = matrix.rows();
  if (rows <= 0) return;
  if (const void* whole = matrix.in_place()) {
    body(static_cast<const T*>(whole), 0, rows);
    return;
  }
  const int block = row_block_size(rows, matrix.cols(), sizeof(T));
  const size_t cols = static_cast<size_t>(matrix.cols());
  ScratchBuffer<T> scratch = thread_scratch<T, SlotBlockScratch>(static_cast<size_t>(block) * cols);
  for (int first = 0; first < rows; first += block) {
    const int count = rows - first < block ? rows - first : block;
    matrix.write_rows(first, count, scratch.data());
    body(static_cast<const T*>(scratch.data()), first, count);
  }
}

// The same in the matrix's own element type: body(X, first, count) with X a const float* or a
// const double* as matrix.dtype() says (a generic lambda serves both).
template <class Body>
void for_each_row_block(const SlotMatrix& matrix, Body&& body) {
  if (matrix.dtype() == DataType::FLOAT64) {
    for_each_row_block<double>(matrix, body);
  } else {
    for_each_row_block<float>(matrix, body);
  }
}

}  // namespace zyvo::rt::impl
