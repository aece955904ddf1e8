/*
 * Presents several named inputs as one matrix of a single floating type, without assembling it up
 * front. The constructor looks up and checks the inputs, then records for each one with columns
 * where its elements lie and at which column they land; inline and sparse inputs are converted at
 * that point. write_rows later copies or converts just the requested rows from those records.
 * row_block_size tells a caller how many rows to request at a time, and check_input_width compares
 * the total width with the model's.
 */
#include "runtime/models/common/slot_matrix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/core/cast_kernels.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {
namespace {

constexpr size_t kSlotBlockBytes = size_t{256} << 10;

bool is_view(const Tensor& t) { return t.extras && t.extras->external != nullptr; }

// Whether a DENSE input's memory covers its first `rows` rows: a view's owner vouches for it.
bool holds_rows(const Tensor& t, int rows) {
  if (is_view(t)) return true;
  // Widened before multiplying, because rows times cols alone can exceed the int range. When no
  // bytes are needed, a null data pointer is accepted.
  const uint64_t needed =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(t.cols) * Tensor::elem_size(t.dtype);
  return needed == 0 || (t.store.data != nullptr && t.store.nbytes >= needed);
}

// Rows [first, first + count) of `cols` elements of `type` at `src` (row stride `cols`) into
// columns [offset, offset + cols) of the `width`-wide rows at `out`.
template <FloatOrDouble T>
void write_part(const void* src, DataType type, int cols, int first, int count, T* out, int width,
                int offset) {
  constexpr DataType kTarget = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  const size_t n = static_cast<size_t>(cols);
  const size_t stride = static_cast<size_t>(width);
  // The zeros must really be written, since the block scratch arrives uninitialised. `src` is not
  // read on this path.
  if (!has_numeric_reading(type)) {  // such elements read as 0
    for (int r = 0; r < count; ++r) std::fill_n(out + r * stride + offset, n, T(0));
    return;
  }
  const size_t elem = Tensor::elem_size(type);
  // Only the source advances by `first`; `out` begins at the block's own row 0. With cols 2, width
  // 5, offset 3 and first 10, block row 1 is read from element 22 on and written to elements 8 and
  // 9.
  const auto* base = static_cast<const unsigned char*>(src) + static_cast<size_t>(first) * n * elem;
  if (cols == width) {  // the part is the whole row: one run over the block
    const size_t total = static_cast<size_t>(count) * n;
    if (type == kTarget) {
      std::memcpy(out, base, total * sizeof(T));
    } else {
      convert_dense<T>(type, base, out, total);
    }
    return;
  }
  for (int r = 0; r < count; ++r) {
    const unsigned char* row = base + static_cast<size_t>(r) * n * elem;
    T* dst = out + r * stride + offset;
    if (type == kTarget) {
      std::memcpy(dst, row, n * sizeof(T));
    } else {
      convert_dense<T>(type, row, dst, n);
    }
  }
}

}  // namespace

SlotMatrix::SlotMatrix(const ValueStore& store, const std::vector<std::string>& names, int rows,
                       DataType want)
    : type_(want == DataType::FLOAT64 ? DataType::FLOAT64 : DataType::FLOAT32),
      rows_(rows > 0 ? rows : 0) {
  // All names are looked up before any row count is checked, so a missing name is reported ahead
  // of a short input.
  std::vector<const Tensor*> inputs;
  inputs.reserve(names.size());
  int64_t width = 0;
  for (const std::string& name : names) {
    const Tensor& input = store.get(name);
    inputs.push_back(&input);
    width += input.cols > 0 ? input.cols : 0;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An input without columns contributes nothing to the matrix, so its row count does not
    // matter.
    if (inputs[i]->cols > 0 && inputs[i]->rows < rows) {
      throw std::runtime_error("zyvo: input '" + names[i] + "' has " +
                               std::to_string(inputs[i]->rows) + " rows, expected " +
                               std::to_string(rows));
    }
  }
  // The sum is kept in 64 bits so that this test sees the true total before it is narrowed to int.
  if (width > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("zyvo: node inputs have " + std::to_string(width) +
                             " columns in all, more than a tensor can hold");
  }
  cols_ = static_cast<int>(width);

  // The reserve counts inputs without columns too, so it is an upper bound and emplace_back cannot
  // reallocate.
  parts_.reserve(inputs.size());  // parts never move once made: some point into themselves
  int offset = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& input = *inputs[i];
    if (input.cols <= 0) continue;
    Part& part = parts_.emplace_back();
    part.cols = input.cols;
    part.offset = offset;
    offset += input.cols;
    if (input.layout == TensorLayout::DENSE) {
      // Types without a numeric reading skip the size check because write_part fills zeros for
      // them and leaves their memory alone.
      if (has_numeric_reading(input.dtype) && !holds_rows(input, rows_)) {
        throw std::runtime_error("zyvo: input '" + names[i] +
                                 "' holds fewer elements than its shape");
      }
      part.data = input.data();
      part.type = input.dtype;
      continue;
    }
    // Inline and sparse inputs: converted whole, as the tensor conversions do.
    part.converted = type_ == DataType::FLOAT64 ? input.to_float64() : input.to_float32();
    part.data = part.converted.data();
    part.type = type_;
    part.is_converted = true;
  }
  // A converted part also has the matrix's type, so the flag is tested separately: its memory dies
  // with this object, while in_place() must stay valid afterwards.
  if (parts_.size() == 1 && parts_.front().type == type_ && !parts_.front().is_converted &&
      rows_ > 0) {
    in_place_ = parts_.front().data;
  }
}

// The parts' column ranges are disjoint and add up to cols_, so together they fill each output
// row. The range is not checked against rows(); the caller must keep first + count within it.
void SlotMatrix::write_rows(int first, int count, void* out) const {
  if (count <= 0) return;
  for (const Part& part : parts_) {
    if (type_ == DataType::FLOAT64) {
      write_part(part.data, part.type, part.cols, first, count, static_cast<double*>(out), cols_,
                 part.offset);
    } else {
      write_part(part.data, part.type, part.cols, first, count, static_cast<float*>(out), cols_,
                 part.offset);
    }
  }
}

Status check_input_width(const SlotMatrix& matrix, int features, std::string_view model) {
  if (features <= 0 || matrix.cols() == features) return Status();
  return Status(ErrorCode::INVALID_ARGUMENT,
                "zyvo: " + std::string(model) + " input has " + std::to_string(matrix.cols()) +
                    " features, model expects " + std::to_string(features));
}

int row_block_size(int rows, int cols, size_t elem_size) {
  const size_t row_bytes = static_cast<size_t>(cols > 0 ? cols : 0) * elem_size;
  const size_t fit = row_bytes == 0 ? static_cast<size_t>(rows) : kSlotBlockBytes / row_bytes;
  // At least one row, so that a loop stepping by this size advances even when a single row exceeds
  // a block. For 100 float columns a row takes 400 bytes and 655 rows fit, or all of them if there
  // are fewer.
  return static_cast<int>(std::clamp<size_t>(fit, 1, static_cast<size_t>(rows > 0 ? rows : 1)));
}

}  // namespace zyvo::rt::impl
