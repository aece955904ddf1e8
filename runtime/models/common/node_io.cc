/*
 * Moves data between the named tensors of the store and the single row-major matrix that models
 * work on. gather_slots lets SlotMatrix join the inputs and copies only when they cannot be used
 * where they lie; scatter_outputs goes the other way, into new tensors.
 */
#include "runtime/models/common/node_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/graph/value_store.h"
#include "runtime/models/common/slot_matrix.h"

namespace zyvo::rt::impl {

Tensor gather_slots(const ValueStore& store, const std::vector<std::string>& names, int rows,
                    DataType want) {
  // No wish of the caller's: the first input's double precision is kept.
  if (want == DataType::UNSPECIFIED && !names.empty() &&
      store.get(names.front()).dtype == DataType::FLOAT64) {
    want = DataType::FLOAT64;
  }
  const SlotMatrix matrix(store, names, rows, want);
  // Read back from the matrix because `want` may still be UNSPECIFIED at this point.
  const DataType type = matrix.dtype();
  // A 1 x 1 matrix is copied even when it could be read in place. Any other in-place result is a
  // view that holds just the pointer, so the input's storage must outlive it.
  if (const void* whole = matrix.in_place();
      whole != nullptr && !(rows == 1 && matrix.cols() == 1)) {
    Tensor view;
    view.dtype = type;
    view.rows = rows;
    view.cols = matrix.cols();
    view.extras = std::make_unique<Tensor::Extras>();
    view.extras->external = whole;
    return view;
  }
  Tensor result = Tensor::uninitialized(type, rows, matrix.cols());
  matrix.write_rows(0, rows, result.mutable_data());
  return result;
}

template <typename T>
void scatter_outputs(ValueStore& store, const std::vector<std::string>& names, const T* data,
                     int rows, int cols) {
  constexpr DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  if (names.size() == 1) {
    Tensor out = Tensor::uninitialized(type, rows, cols);
    const int64_t count = static_cast<int64_t>(rows) * cols;
    if (count > 0) std::memcpy(out.mutable_data(), data, static_cast<size_t>(count) * sizeof(T));
    store.values[names[0]] = std::move(out);
    return;
  }
  // Surplus names are left untouched and surplus columns dropped. For a repeated name the later
  // column remains.
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(names.size()), cols);
  for (int64_t k = 0; k < n; ++k) {
    Tensor out = Tensor::uninitialized(type, rows, 1);
    T* column = static_cast<T*>(out.mutable_data());
    // With three columns and k = 1, rows 0 and 1 read data[1] and data[4].
    for (int64_t r = 0; r < rows; ++r) column[r] = data[r * cols + k];
    store.values[names[k]] = std::move(out);
  }
}

template void scatter_outputs<float>(ValueStore&, const std::vector<std::string>&, const float*,
                                     int, int);
template void scatter_outputs<double>(ValueStore&, const std::vector<std::string>&, const double*,
                                      int, int);

}  // namespace zyvo::rt::impl
