/*
 * Cuts row ranges out of tensors, as copies or as views, and joins tensors row by row. Both
 * cutters check the range first; a view then points into the memory its source reads, while a copy
 * gets its own. Each stacking function walks the pieces twice: the first pass checks them and adds
 * up rows in 64 bits, the second copies, so a mismatched piece throws before any output is
 * allocated.
 */
#include "runtime/core/tensor_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/core/csr_check.h"

namespace zyvo::rt {
namespace {

// A negative dimension counts as 0; cast to size_t directly it would become a huge factor.
size_t elements_of(const Tensor& t) {
  return static_cast<size_t>(std::max(t.rows, 0)) * static_cast<size_t>(std::max(t.cols, 0));
}

// Passing means 0 <= start <= end <= rows, so callers can take end - start without overflow. An
// empty range is accepted even at the end, such as [5, 5) of 5 rows.
void check_range(const Tensor& source, int start, int end) {
  if (start < 0 || end < start || end > source.rows) {
    throw std::out_of_range("zyvo: rows [" + std::to_string(start) + ", " + std::to_string(end) +
                            ") are outside a tensor of " + std::to_string(source.rows) + " rows");
  }
}

}  // namespace

bool holds_dense_elements(const Tensor& source) {
  if (source.layout != TensorLayout::DENSE) return false;
  if (source.extras && source.extras->external) return true;
  const uint64_t needed =
      static_cast<uint64_t>(elements_of(source)) * Tensor::elem_size(source.dtype);
  // A shape without elements passes with a null store, since nothing will be read from it.
  return needed == 0 || (source.store.data != nullptr && source.store.nbytes >= needed);
}

Tensor view_rows(const Tensor& source, int start, int end) {
  check_range(source, start, end);
  // Strings live in extras->strings, which data() does not reach, so there would be no element
  // pointer to share.
  if (source.dtype == DataType::STRING || !holds_dense_elements(source)) {
    throw std::invalid_argument(
        "zyvo: only a dense numeric tensor that holds its elements is viewed");
  }
  // The layout stays DENSE even at 1 x 1, because data() on a SCALAR returns the inline slot and
  // would ignore the external pointer.
  Tensor view;
  view.dtype = source.dtype;
  view.rows = end - start;
  view.cols = source.cols;
  const size_t row_bytes =
      static_cast<size_t>(std::max(source.cols, 0)) * Tensor::elem_size(source.dtype);
  if (view.rows == 0 || row_bytes == 0) return view;
  view.extras = std::make_unique<Tensor::Extras>();
  // data() already resolves a source that is itself a view, so the new view depends on the
  // underlying memory and not on the intermediate tensor. For rows [2, 5) of a 4-column FLOAT32
  // tensor, row_bytes is 16 and the view starts 32 bytes in.
  view.extras->external =
      static_cast<const unsigned char*>(source.data()) + static_cast<size_t>(start) * row_bytes;
  return view;
}

Tensor slice_rows(const Tensor& source, int start, int end) {
  check_range(source, start, end);
  if (source.layout == TensorLayout::SPARSE_CSR) {
    throw std::invalid_argument("zyvo: rows cannot be cut from a sparse tensor");
  }
  const int n = end - start;
  const size_t width = static_cast<size_t>(std::max(source.cols, 0));
  if (source.dtype == DataType::STRING) {
    const auto& strings = source.str_data();
    // Only the strings up to `end` must exist, so a text tensor shorter than its shape can still
    // be cut in the rows it does hold.
    if (strings.size() < static_cast<size_t>(end) * width) {
      throw std::out_of_range("zyvo: a text tensor of " + std::to_string(strings.size()) +
                              " strings has no rows up to " + std::to_string(end));
    }
    return Tensor::from_strings(
        n, source.cols,
        std::vector<std::string>(strings.begin() + static_cast<ptrdiff_t>(start * width),
                                 strings.begin() + static_cast<ptrdiff_t>(end * width)));
  }
  Tensor cut = Tensor::uninitialized(source.dtype, n, source.cols);
  const size_t elem = Tensor::elem_size(source.dtype);
  const size_t bytes = static_cast<size_t>(n) * width * elem;
  // An empty cut may have null pointers on either side, which memcpy must not be given even for
  // zero bytes.
  if (bytes > 0) {
    const auto* src = static_cast<const unsigned char*>(source.data()) +
                      static_cast<size_t>(start) * width * elem;
    std::memcpy(cut.mutable_data(), src, bytes);
  }
  return cut;
}

Tensor stack_rows(const std::vector<const Tensor*>& pieces) {
  if (pieces.empty()) throw std::invalid_argument("zyvo: no tensors to stack");
  const Tensor& first = *pieces.front();
  int64_t rows = 0;
  for (const Tensor* piece : pieces) {
    // A SCALAR piece passes as one 1 x 1 row; data() and mutable_data() pick its inline slot in
    // the copy below.
    if (piece->cols != first.cols || piece->dtype != first.dtype ||
        piece->layout == TensorLayout::SPARSE_CSR) {
      throw std::invalid_argument(
          "zyvo: stacked tensors need one column count, one data type and dense layouts");
    }
    rows += std::max(piece->rows, 0);
  }
  if (rows > INT32_MAX) {
    throw std::length_error("zyvo: stacked tensors hold " + std::to_string(rows) +
                            " rows, more than 2147483647");
  }
  const int total_rows = static_cast<int>(rows);
  const size_t width = static_cast<size_t>(std::max(first.cols, 0));

  if (first.dtype == DataType::STRING) {
    std::vector<std::string> strings;
    strings.reserve(static_cast<size_t>(total_rows) * width);
    for (const Tensor* piece : pieces) {
      const auto& own = piece->str_data();
      // Strings beyond the piece's shape are dropped. A 2 x 3 piece holding 4 strings gives those
      // 4 and then 2 empty ones, so the next piece still starts on a row boundary.
      const size_t held = std::min(own.size(), elements_of(*piece));
      strings.insert(strings.end(), own.begin(), own.begin() + static_cast<ptrdiff_t>(held));
      // A short piece's missing strings stay empty where they belong, not in the next piece.
      strings.resize(strings.size() + elements_of(*piece) - held);
    }
    return Tensor::from_strings(total_rows, first.cols, std::move(strings));
  }

  // Leaving the buffer unset is sound because the pieces' byte counts, taken with the same
  // clamping as total_rows, add up to exactly its size.
  Tensor stacked = Tensor::uninitialized(first.dtype, total_rows, first.cols);
  auto* dst = static_cast<unsigned char*>(stacked.mutable_data());
  const size_t elem = Tensor::elem_size(first.dtype);
  for (const Tensor* piece : pieces) {
    const size_t bytes = elements_of(*piece) * elem;
    if (bytes == 0) continue;
    std::memcpy(dst, piece->data(), bytes);
    dst += bytes;
  }
  return stacked;
}

Tensor stack_padded_rows(const std::vector<const Tensor*>& pieces) {
  if (pieces.empty()) throw std::invalid_argument("zyvo: no tensors to stack");
  int64_t rows = 0;
  int width = 0;
  for (const Tensor* piece : pieces) {
    if (piece->dtype != DataType::STRING || piece->layout != TensorLayout::DENSE) {
      throw std::invalid_argument("zyvo: only dense text tensors are stacked padded");
    }
    rows += std::max(piece->rows, 0);
    width = std::max(width, piece->cols);
  }
  // The row limit is tested first, which keeps rows * width below 2^62 and so within int64_t.
  if (rows > INT32_MAX || rows * width > INT32_MAX) {
    throw std::length_error("zyvo: stacked text tensors would hold more than 2147483647 strings");
  }
  const size_t wide = static_cast<size_t>(width);
  // Every cell starts as an empty string, so padding needs no writes. Pieces {a, b} and {c, d, e}
  // of one row each give a, b, "", c, d, e at width 3.
  std::vector<std::string> strings(static_cast<size_t>(rows) * wide);
  size_t row = 0;
  for (const Tensor* piece : pieces) {
    const auto& own = piece->str_data();
    const size_t cols = static_cast<size_t>(std::max(piece->cols, 0));
    // `row` runs on across pieces while `r` restarts in each; the size test in the inner loop
    // leaves the cells of a short piece empty.
    for (int r = 0; r < piece->rows; ++r, ++row) {
      for (size_t c = 0; c < cols && r * cols + c < own.size(); ++c) {
        strings[row * wide + c] = own[r * cols + c];
      }
    }
  }
  return Tensor::from_strings(static_cast<int>(rows), width, std::move(strings));
}

Tensor stack_sparse_rows(const std::vector<const Tensor*>& pieces) {
  if (pieces.empty()) throw std::invalid_argument("zyvo: no tensors to stack");
  const Tensor& first = *pieces.front();
  int64_t rows = 0;
  size_t stored = 0;
  const size_t elem = Tensor::elem_size(first.dtype);
  for (const Tensor* piece : pieces) {
    const bool sparse =
        piece->layout == TensorLayout::SPARSE_CSR && piece->extras && piece->extras->csr;
    // `sparse` is tested first, and the first piece is also the first one visited, so
    // first.extras->csr is known to exist before it is read. Default values are compared by bits:
    // equal NaNs match, but 0.0 and -0.0 do not.
    if (!sparse || piece->dtype != first.dtype || piece->cols != first.cols ||
        std::memcmp(&piece->extras->csr->default_value, &first.extras->csr->default_value,
                    sizeof(double)) != 0) {
      throw std::invalid_argument(
          "zyvo: stacked sparse tensors need one column count, data type and default value");
    }
    const Tensor::Csr& csr = *piece->extras->csr;
    // This must come before indptr.back() and the second pass, which index the arrays without
    // further bounds tests.
    impl::check_csr_arrays(piece->rows, piece->cols, csr.values.size() / elem, csr.indices,
                           csr.indptr);
    rows += piece->rows;
    stored += static_cast<size_t>(csr.indptr.back());
  }
  if (rows > INT32_MAX || stored > INT32_MAX) {
    throw std::length_error("zyvo: stacked sparse tensors hold more than 2147483647 rows or cells");
  }
  auto csr = std::make_unique<Tensor::Csr>();
  csr->default_value = first.extras->csr->default_value;
  csr->values.reserve(stored * elem);
  csr->indices.reserve(stored);
  csr->indptr.reserve(static_cast<size_t>(rows) + 1);
  csr->indptr.push_back(0);
  for (const Tensor* piece : pieces) {
    const Tensor::Csr& own = *piece->extras->csr;
    // Taken before the inserts, this is the number of cells already stacked, which shifts the
    // piece's row pointers. Pointers 0, 2, 3 followed by a piece with 0, 1, 1 become 0, 2, 3, 4,
    // 4; the second leading 0 is skipped because it would repeat the 3.
    const int32_t base = static_cast<int32_t>(csr->indices.size());
    const int32_t count = own.indptr.back();
    csr->indices.insert(csr->indices.end(), own.indices.begin(), own.indices.begin() + count);
    csr->values.insert(csr->values.end(), own.values.begin(),
                       own.values.begin() + static_cast<ptrdiff_t>(count) * elem);
    for (int r = 1; r <= piece->rows; ++r) csr->indptr.push_back(base + own.indptr[r]);
  }
  Tensor stacked;
  stacked.dtype = first.dtype;
  stacked.rows = static_cast<int>(rows);
  stacked.cols = first.cols;
  stacked.layout = TensorLayout::SPARSE_CSR;
  stacked.extras = std::make_unique<Tensor::Extras>();
  stacked.extras->csr = std::move(csr);
  return stacked;
}

}  // namespace zyvo::rt
