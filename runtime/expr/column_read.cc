/*
 * Turns the first column of a tensor into one float per row. read_column0 starts from a vector
 * full of NaN and hands it to the reader for the tensor's layout, which overwrites the rows it can
 * prove are there; a row left alone therefore reads as missing. Both readers work out their bounds
 * from the buffers before loading an element.
 */
#include "runtime/expr/column_read.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/core/element_read.h"

namespace zyvo::rt::impl {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Element `index` of packed elements of type `dtype`, converted straight to float (an int64 is
// rounded once, not through double).
float element_as_float(DataType dtype, const unsigned char* base, size_t index) {
  return read_element<float>(dtype, base, index);
}

void read_dense(const Tensor& value, int n, std::vector<float>& out) {
  const auto* base = static_cast<const unsigned char*>(value.data());
  if (base == nullptr || value.cols <= 0) return;
  // An owned store must also hold the bytes its shape claims; an external view is trusted to.
  const uint64_t shape_elems =
      static_cast<uint64_t>(std::max(value.rows, 0)) * static_cast<uint64_t>(value.cols);
  uint64_t elems = shape_elems;
  // An owned buffer shorter than its shape lowers the element count, so the missing tail rows stay
  // NaN instead of being read past the end.
  if (!(value.extras && value.extras->external))
    elems = std::min<uint64_t>(elems, value.store.nbytes / Tensor::elem_size(value.dtype));
  const size_t cols = static_cast<size_t>(value.cols);
  // Rounds up because a row needs no more than its first element here: with 7 elements and 3
  // columns, (7 + 2) / 3 = 3 rows, and row 2 starts at index 6, the last element.
  const int readable = static_cast<int>(std::min<uint64_t>(n, (elems + cols - 1) / cols));
  if (value.dtype == DataType::FLOAT32) {  // the common case, without a per-element dispatch
    for (int i = 0; i < readable; ++i) out[i] = load_element<float>(base, i * cols);
    return;
  }
  for (int i = 0; i < readable; ++i) out[i] = element_as_float(value.dtype, base, i * cols);
}

void read_sparse(const Tensor& value, int n, std::vector<float>& out) {
  if (!value.extras || !value.extras->csr || value.cols <= 0) return;
  const Tensor::Csr& csr = *value.extras->csr;
  const size_t width = Tensor::elem_size(value.dtype);
  // An entry needs both an index and a value, so the shorter array sets the limit.
  const size_t stored = std::min(csr.indices.size(), csr.values.size() / width);
  const float fallback = static_cast<float>(csr.default_value);
  // Row i needs indptr[i] and indptr[i + 1], hence one row fewer than pointers; an empty indptr
  // gives -1 and the loop never runs.
  const int rows = std::min<int64_t>(value.rows, static_cast<int64_t>(csr.indptr.size()) - 1);
  for (int i = 0; i < n && i < rows; ++i) {
    const int64_t begin = csr.indptr[i];
    const int64_t end = csr.indptr[i + 1];
    if (begin < 0 || end < begin || static_cast<uint64_t>(end) > stored) continue;  // stays NaN
    const auto first = csr.indices.begin() + begin;
    const auto last = csr.indices.begin() + end;
    // The binary search relies on ascending column indices within a row. An empty range gives hit
    // == last and so the default.
    const auto hit = std::lower_bound(first, last, 0);
    out[i] = (hit != last && *hit == 0)
                 ? element_as_float(value.dtype, csr.values.data(),
                                    static_cast<size_t>(hit - csr.indices.begin()))
                 : fallback;
  }
}

}  // namespace

std::vector<float> read_column0(const Tensor& value, int n) {
  std::vector<float> out(static_cast<size_t>(std::max(n, 0)), kNaN);
  // Leaves before the layout switch, so no string element reaches the numeric conversion.
  if (value.dtype == DataType::STRING) return out;
  switch (value.layout) {
    case TensorLayout::SCALAR:
      std::fill(out.begin(), out.end(), element_as_float(value.dtype, value.scalar, 0));
      break;
    case TensorLayout::SPARSE_CSR:
      read_sparse(value, n, out);
      break;
    case TensorLayout::DENSE:
      read_dense(value, n, out);
      break;
  }
  return out;
}

}  // namespace zyvo::rt::impl
