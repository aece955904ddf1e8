/*
 * Turns named tensors into the cells, category entries and column ranges that the category
 * encoders work from. Reading columns resolves every input once to a base pointer and a stride, so
 * a cell access later is only pointer arithmetic into borrowed or converted storage. Offsets are
 * first saturated to 32 bits and then clipped, which keeps a column's run inside its table even
 * when the tensor holds NaN or huge values.
 */
#include "runtime/ops/features/category_tables.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

StatusOr<EncodedColumns> EncodedColumns::read(const ValueStore& store,
                                              const std::vector<std::string>& inputs, int n_rows,
                                              std::string_view op_name) {
  EncodedColumns columns;
  const bool single = inputs.size() == 1;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string& name = inputs[k];
    const Tensor& value = store.get(name);
    if (Status s = require_rows(op_name, name, value, n_rows); !s.ok()) return s;
    const bool text = value.dtype == DataType::STRING;
    if (k == 0) columns.strings_ = text;
    if (columns.strings_ && !text) {
      return op_error(op_name, "input '" + name + "' is not a string tensor like the first input");
    }
    // A single input with no columns is accepted and simply yields a count of 0; one of several
    // must supply its first column.
    if (!single && value.cols < 1) return op_error(op_name, "input '" + name + "' has no columns");
    // The step between rows is the full width even if just the first column is used: with 3
    // columns, cell (2, 1) is element 2 * 3 + 1 = 7.
    const int64_t stride = value.cols;
    const int used = single ? value.cols : 1;
    if (text) {
      const std::vector<std::string>& strings = value.str_data();
      if (static_cast<int64_t>(strings.size()) < checked_element_count(value.rows, value.cols)) {
        return op_error(op_name, "input '" + name + "' holds fewer strings than its shape");
      }
      for (int j = 0; j < used; ++j)
        columns.columns_.push_back({strings.data() + j, nullptr, stride});
      continue;
    }
    auto reader = std::make_unique<Float32Elements>(value);
    for (int j = 0; j < used; ++j)
      columns.columns_.push_back({nullptr, reader->data() + j, stride});
    // The pointers taken above stay valid because the reader lives on the heap: growing this
    // vector or moving the whole object moves the unique_ptr, not the reader.
    columns.readers_.push_back(std::move(reader));
  }
  return columns;
}

CategoryTable::CategoryTable(const Tensor* source) : source_(source) {
  if (source == nullptr) return;
  const int64_t shape = checked_element_count(source->rows, source->cols);
  // Strings sit in their own vector, which can be shorter than the shape, so the smaller count
  // bounds the valid entry positions.
  size_ = source->dtype == DataType::STRING
              ? std::min<int64_t>(shape, static_cast<int64_t>(source->str_data().size()))
              : shape;
}

// Builds a new vector on each call and parses every string again, so keep the result rather than
// calling this per row.
std::vector<float> CategoryTable::numbers() const {
  std::vector<float> out;
  if (!present()) return out;
  out.reserve(static_cast<size_t>(size_));
  if (is_string()) {
    for (int64_t k = 0; k < size_; ++k) out.push_back(category_number(text(k)));
    return out;
  }
  const Parameter<float> values(source_);
  for (int64_t k = 0; k < values.size(); ++k) out.push_back(values[k]);
  return out;
}

float category_number(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is per thread; it is cleared first so that only this conversion's range error counts.
  errno = 0;
  const float value = std::strtof(begin, &end);
  // "12abc" gives 12, "abc" leaves end at begin and gives NaN, and "1e50" overflows to NaN,
  // whereas the text "inf" gives a real infinity.
  if (end == begin || errno == ERANGE) return std::numeric_limits<float>::quiet_NaN();
  return value;
}

int32_t Offsets::operator[](int64_t k) const {
  const double v = values_[k];
  return truncate_to_int32(
      v, v > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min());
}

Run clip_run(int64_t begin, int64_t end, int64_t size) {
  Run run;
  run.begin = std::clamp<int64_t>(begin, 0, size);
  // Clamping against the already clamped begin keeps the width from going negative: begin 5 and
  // end 3 in a table of 10 give the empty run [5, 5).
  run.end = std::clamp<int64_t>(end, run.begin, size);
  return run;
}

// Offsets {0, 3, 5} over 7 entries give columns 0 to 2 the runs [0, 3), [3, 5) and [5, 7). A
// column past the last offset, or any column when there are no offsets, gets the whole table.
Run column_run(const Offsets& offsets, int j, int64_t size) {
  const int64_t p = offsets.size();
  const int64_t begin = j < p ? offsets[j] : 0;
  const int64_t end = j + 1 < p ? offsets[j + 1] : size;
  return clip_run(begin, end, size);
}

}  // namespace zyvo::rt::impl
