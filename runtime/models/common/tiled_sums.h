// Squared distances and dot products of a block of rows against a set of vectors (cluster
// centers, support vectors), tiled in registers: eight (row, vector) pairs at a time, two rows
// against four vectors (one row against eight), so that every row and vector load serves several
// pairs. Each pair is summed in exactly the order of squared_distance / dot_product
// (vector_sums.h), so the tiled results equal those functions bit for bit (NaN payloads aside);
// the scalar twins in zyvo::rt::impl::reference emulate that lane order one operation at a time.
// Two kernels compute them: the AVX2 one (tiled_sums_avx2.cc) and, where the CPU has AVX-512, a
// wide one (tiled_sums_avx512.cc) that runs two rows through each 512-bit register, each 256-bit
// half doing what the AVX2 kernel does, so both give the same bits; the public functions pick one
// once per process. Used by the clustering, SVM and naive Bayes families. Pure functions over
// caller-owned arrays; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {

// Values of one AVX2 register of T: the features a pair sums per vector step.
template <FloatOrDouble T>
inline constexpr int kTileLanes = sizeof(T) == 4 ? 8 : 4;

// Vectors per group of the tail table.
inline constexpr int kTileGroup = 8;

// Vectors every row of a call sweeps before the next ones: a block of 128 KiB, which stays in
// the level-2 cache while all the rows pass it, and a whole number of tail groups.
template <FloatOrDouble T>
inline int tile_block_vectors(int width) {
  const size_t vector_bytes = static_cast<size_t>(width > 0 ? width : 1) * sizeof(T);
  constexpr size_t kBlockBytes = size_t{128} << 10;
  return static_cast<int>(
      std::max<size_t>(kTileGroup, kBlockBytes / vector_bytes / kTileGroup * kTileGroup));
}

// The columns past the last full vector step of `count` vectors of `width` values, laid out for
// the tiled kernels: for every group of kTileGroup vectors (the last group padded by repeating its
// last vector) and each of the width % kTileLanes<T> last columns, the eight vectors' values side
// by side. Built once per model; empty when count is 0 or width a multiple of the lanes.
template <FloatOrDouble T>
std::vector<T> tile_tails(const T* vectors, int count, int width);

// out[r * ldo + k] = squared_distance(X + r * width, vectors + k * width, width) for r < rows and
// k < count. X and vectors are row-major, `width` values each; tails = tile_tails(vectors, count,
// width).
template <FloatOrDouble T>
void tiled_squared_distances(const T* X, int rows, const T* vectors, int count, int width,
                             const T* tails, T* out, size_t ldo);

// The same with dot_product(X + r * width, vectors + k * width, width).
template <FloatOrDouble T>
void tiled_dot_products(const T* X, int rows, const T* vectors, int count, int width,
                        const T* tails, T* out, size_t ldo);

namespace tiled_sums_detail {

// The C vectors of the tile that starts at vector k, the last of the set repeated past its end.
template <FloatOrDouble T, int C>
inline void tile_vectors(const T* vectors, int count, int width, int k, const T** v) {
  for (int c = 0; c < C; ++c) {
    v[c] = vectors + static_cast<size_t>(std::min(k + c, count - 1)) * static_cast<size_t>(width);
  }
}

// A tile's sums (row q of the tile at sums + q * C) into rows r to r + R - 1 of out, columns k to
// the tile's end or `last`, whichever comes first.
template <FloatOrDouble T, int R, int C>
inline void store_tile(const T* sums, int r, int k, int last, T* out, size_t ldo) {
  const int valid = std::min(C, last - k);
  for (int q = 0; q < R; ++q) {
    T* row = out + static_cast<size_t>(r + q) * ldo + k;
    if (valid == C) {
      std::memcpy(row, sums + q * C, C * sizeof(T));
    } else {
      std::memcpy(row, sums + q * C, static_cast<size_t>(valid) * sizeof(T));
    }
  }
}

}  // namespace tiled_sums_detail

// The kernels behind the two functions above: out as tiled_squared_distances (Square) or
// tiled_dot_products. avx2:: runs on every machine this build runs on; avx512:: only where
// cpu_has_avx512() (runtime/core/cpu_features.h).
namespace avx2 {
template <FloatOrDouble T, bool Square>
void tiled_sums(const T* X, int rows, const T* vectors, int count, int width, const T* tails,
                T* out, size_t ldo);
}  // namespace avx2

namespace avx512 {
template <FloatOrDouble T, bool Square>
void tiled_sums(const T* X, int rows, const T* vectors, int count, int width, const T* tails,
                T* out, size_t ldo);
}  // namespace avx512

namespace reference {

// The sum of squared_distance (Square) or dot_product over n elements, one scalar operation at a
// time in the kernel's lane order: a lane sum per vector lane (four sets of them from four vector
// steps on, every fourth step to one set and the steps past the last four to the first), the sets
// added pairwise, the lanes folded in halves (float: lane l + lane l+4, then l + l+2, then 0 + 1),
// then the elements past the last vector step one fused multiply-add each.
template <FloatOrDouble T, bool Square>
T lane_ordered_sum(const T* a, const T* b, int n) {
  constexpr int w = kTileLanes<T>;
  auto term = [](T x, T y, T acc) {
    if constexpr (Square) {
      const T d = x - y;
      return std::fma(d, d, acc);
    } else {
      return std::fma(x, y, acc);
    }
  };
  T lanes[4][w] = {};
  const int vector_end = n - n % w;
  const int block_end = n < 4 * w ? 0 : n / (4 * w) * (4 * w);
  int i = 0;
  for (; i < block_end; i += w) {
    T* set = lanes[(i / w) % 4];
    for (int l = 0; l < w; ++l) set[l] = term(a[i + l], b[i + l], set[l]);
  }
  for (; i < vector_end; i += w) {
    for (int l = 0; l < w; ++l) lanes[0][l] = term(a[i + l], b[i + l], lanes[0][l]);
  }
  T v[w];
  for (int l = 0; l < w; ++l) {
    v[l] = block_end == 0 ? lanes[0][l] : (lanes[0][l] + lanes[1][l]) + (lanes[2][l] + lanes[3][l]);
  }
  T sum;
  if constexpr (w == 8) {
    const T h0 = v[0] + v[4], h1 = v[1] + v[5], h2 = v[2] + v[6], h3 = v[3] + v[7];
    sum = (h0 + h2) + (h1 + h3);
  } else {
    sum = (v[0] + v[2]) + (v[1] + v[3]);
  }
  if (n < w) sum = T(0);
  for (; i < n; ++i) sum = term(a[i], b[i], sum);
  return sum;
}

template <FloatOrDouble T>
void tiled_squared_distances(const T* X, int rows, const T* vectors, int count, int width, T* out,
                             size_t ldo) {
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < count; ++k) {
      out[r * ldo + k] = lane_ordered_sum<T, true>(X + static_cast<size_t>(r) * width,
                                                   vectors + static_cast<size_t>(k) * width, width);
    }
  }
}

template <FloatOrDouble T>
void tiled_dot_products(const T* X, int rows, const T* vectors, int count, int width, T* out,
                        size_t ldo) {
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < count; ++k) {
      out[r * ldo + k] = lane_ordered_sum<T, false>(
          X + static_cast<size_t>(r) * width, vectors + static_cast<size_t>(k) * width, width);
    }
  }
}

}  // namespace reference
}  // namespace zyvo::rt::impl
