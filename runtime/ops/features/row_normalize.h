// The row normalizer's arithmetic, shared by the Normalizer operator and the text chain that
// writes its normalised TF-IDF rows itself (runtime/ops/text/tfidf_chain.h): each row multiplied
// by the reciprocal of its L1, L2 or max norm, a row whose norm is not above 1e-12 (or NaN) left
// as it is. A cell whose bits are all zero (+0) adds nothing to any of the norms, in any order,
// and stays +0 when scaled, so a row of few other cells is summed and scaled over those alone, in
// column order, with the bits of the sum over every cell. Pure inline functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace zyvo::rt::impl {

enum class RowNorm { L1, MAX, L2 };

// The norm the "norm" attribute names: "l1", "max", else (the default "l2" and every other text)
// L2.
inline RowNorm row_norm_named(const std::string& text) {
  return text == "l1" ? RowNorm::L1 : text == "max" ? RowNorm::MAX : RowNorm::L2;
}

// The positions of the cells of `row` whose bits are not all zero, ascending; their count.
template <typename T>
int64_t nonzero_cells(const T* row, int64_t cols, uint32_t* positions) {
  using Bits = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
  int64_t count = 0;
  for (int64_t j = 0; j < cols; ++j) {
    Bits bits;
    std::memcpy(&bits, row + j, sizeof bits);
    positions[count] = static_cast<uint32_t>(j);
    count += bits != 0 ? 1 : 0;
  }
  return count;
}

template <typename T>
void add_to_norm(RowNorm norm, T& n, T v) {
  if (norm == RowNorm::L1) {
    n += std::fabs(v);
  } else if (norm == RowNorm::MAX) {
    // A NaN element fails the comparison and leaves the maximum.
    const T a = std::fabs(v);
    n = a > n ? a : n;
  } else {
    n += v * v;
  }
}

// 1 / the norm of a row from its cells `in[positions[k]]`, k < count (all its cells that are not
// +0, ascending), or nothing when the norm is not above 1e-12 and the row stays as it is.
template <typename T>
std::optional<T> reciprocal_norm(RowNorm norm, const T* in, const uint32_t* positions,
                                 int64_t count) {
  T n = 0;
  for (int64_t k = 0; k < count; ++k) add_to_norm(norm, n, in[positions[k]]);
  if (norm == RowNorm::L2) n = std::sqrt(n);
  if (!(n > static_cast<T>(1e-12))) return std::nullopt;  // also a NaN norm
  return T(1) / n;
}

// Row `in` normalised into `out` (which may be `in`); `positions` holds `cols` entries.
template <typename T>
void normalize_row(RowNorm norm, const T* in, T* out, int64_t cols, uint32_t* positions) {
  const int64_t count = nonzero_cells(in, cols, positions);
  const bool sparse = count * 2 <= cols;
  std::optional<T> r;
  if (sparse) {
    r = reciprocal_norm(norm, in, positions, count);
  } else {
    T n = 0;
    for (int64_t j = 0; j < cols; ++j) add_to_norm(norm, n, in[j]);
    if (norm == RowNorm::L2) n = std::sqrt(n);
    if (n > static_cast<T>(1e-12)) r = T(1) / n;
  }
  if (!r) {
    if (out != in) std::memcpy(out, in, static_cast<size_t>(cols) * sizeof(T));
    return;
  }
  if (!sparse) {
    for (int64_t j = 0; j < cols; ++j) out[j] = in[j] * *r;
    return;
  }
  // r is positive (n is above 0, and +inf gives +0), so +0 cells stay +0.
  if (out != in) std::memset(out, 0, static_cast<size_t>(cols) * sizeof(T));
  for (int64_t k = 0; k < count; ++k) out[positions[k]] = in[positions[k]] * *r;
}

// A row whose cells other than `row[positions[k]]`, k < count (ascending), are all +0,
// normalised in place: as normalize_row gives it.
template <typename T>
void normalize_sparse_row(RowNorm norm, T* row, const uint32_t* positions, int64_t count) {
  const std::optional<T> r = reciprocal_norm(norm, row, positions, count);
  if (!r) return;
  for (int64_t k = 0; k < count; ++k) row[positions[k]] *= *r;
}

}  // namespace zyvo::rt::impl
