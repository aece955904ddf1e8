// What the category encoders (label, ordinal, one-hot, target) share: the encoded columns with
// their string or number cells, the flat category table with the text-to-number reading of its
// entries, and column runs cut from an offsets tensor (also used by the continuous normalisation).
// Everything here reads the store and the caller's tensors only; safe on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

class ValueStore;

// The columns an encoder reads over the run's rows: with one input, that input's columns; with
// several, the first column of each input. When the first input is STRING every cell is a string,
// otherwise every cell is a FLOAT32 number (inputs of another type or layout read through their
// FLOAT32 conversion). Borrows the store's values, which must outlive it. Move-only.
class EncodedColumns {
 public:
  // Fails with INVALID_ARGUMENT under op_name for an input with fewer rows than n_rows, for one
  // of several inputs that has no column, for a STRING first input with a non-STRING input among
  // the rest, and for a STRING input holding fewer strings than its shape. A name found nowhere
  // throws the store's not-found error. `inputs` is not empty.
  static StatusOr<EncodedColumns> read(const ValueStore& store,
                                       const std::vector<std::string>& inputs, int n_rows,
                                       std::string_view op_name);

  EncodedColumns(EncodedColumns&&) noexcept = default;
  EncodedColumns& operator=(EncodedColumns&&) noexcept = default;

  int count() const { return static_cast<int>(columns_.size()); }
  bool strings() const { return strings_; }
  // Cell (i, j) for i below the run's rows and j below count(); text() only when strings().
  const std::string& text(int64_t i, int j) const {
    const Column& c = columns_[static_cast<size_t>(j)];
    return c.text[i * c.stride];
  }
  float number(int64_t i, int j) const {
    const Column& c = columns_[static_cast<size_t>(j)];
    return c.number[i * c.stride];
  }

 private:
  struct Column {
    const std::string* text = nullptr;
    const float* number = nullptr;
    int64_t stride = 1;
  };
  EncodedColumns() = default;
  std::vector<Column> columns_;
  std::vector<std::unique_ptr<Float32Elements>> readers_;  // own any FLOAT32 conversions
  bool strings_ = false;
};

// A flat table of categories (or labels): C entries in row-major order, STRING or numeric.
// Absent when the tensor was not found. Borrows the tensor, which must outlive it. Move-only.
class CategoryTable {
 public:
  explicit CategoryTable(const Tensor* source);
  CategoryTable(CategoryTable&&) noexcept = default;
  CategoryTable& operator=(CategoryTable&&) noexcept = default;

  bool present() const { return source_ != nullptr; }
  bool is_string() const { return present() && source_->dtype == DataType::STRING; }
  // C: the tensor's element count, 0 when absent. A STRING table counts the strings it holds.
  int64_t size() const { return size_; }
  // Entry k as text; is_string() and k < size().
  const std::string& text(int64_t k) const { return source_->str_data()[static_cast<size_t>(k)]; }
  // The entries as FLOAT32 numbers, size() of them: a numeric table's values; a STRING table's
  // entries converted as strtof converts text in the "C" locale, NaN for an entry with no number
  // prefix or whose conversion reports a range error. Empty when absent.
  std::vector<float> numbers() const;

 private:
  const Tensor* source_ = nullptr;
  int64_t size_ = 0;
};

// Text read as strtof reads it (leading white space skipped, the longest prefix that forms a
// decimal or hexadecimal number, an infinity or a NaN); NaN when there is no such prefix or the
// conversion reports a range error.
float category_number(const std::string& text);

// A half-open range [begin, end) of table positions, with 0 <= begin <= end <= table size.
struct Run {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t width() const { return end - begin; }
};

// An offsets tensor read as integers (values truncated toward zero; a NaN or a value below the
// 32-bit range reads as INT32_MIN and one above it as INT32_MAX, so that clipping to a table
// treats it as lying outside on that side). Absent when the tensor was not found.
class Offsets {
 public:
  explicit Offsets(const Tensor* source) : values_(source) {}
  bool present() const { return values_.present(); }
  int64_t size() const { return values_.size(); }
  // Offset k; k < size().
  int32_t operator[](int64_t k) const;

 private:
  Parameter<double> values_;
};

// [begin, end) clipped to [0, size] with end not before begin.
Run clip_run(int64_t begin, int64_t end, int64_t size);

// Column j's run over a table of `size` entries: from offset j (0 when there is none) to offset
// j + 1 (the table's end when there is none), clipped to the table.
Run column_run(const Offsets& offsets, int j, int64_t size);

}  // namespace zyvo::rt::impl
