// The local outlier factor search's Manhattan and Chebyshev distances: a block of query rows
// against a chunk of reference rows laid out feature by feature, each pair summed (or maximised)
// over the features in order, one reference row a vector lane, so that every pair takes the steps
// of minkowski (lof_distance.h) for p 1 and infinity and gets its bits. Two kernels: AVX2, and
// where the CPU has AVX-512 a wide twin of the same lanes; lof_plain_distances picks one once per
// process. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace zyvo::rt::impl {

// Reference rows of a chunk the kernels take at most, and the stride of its features laid out one
// after the other: the chunk's rows and one cache line more, so that one reference row's features
// do not all fall in one cache set.
inline constexpr int kLofChunkRows = 512;
inline constexpr size_t kLofColumnStride = kLofChunkRows + 8;

// `count` (at most kLofChunkRows) rows of `width` values as the kernels read them:
// columns[j * kLofColumnStride + c], zero past the last row.
std::vector<double> lof_chunk_columns(const double* rows, int count, int width);

// out[r * ldo + c] for r < rows, c < count (and up to the next multiple of 16, which out must
// hold): the Manhattan distance (sum) or the Chebyshev distance of query row r (queries + r *
// width) to reference row c of `columns` (lof_chunk_columns).
void lof_plain_distances(const double* queries, int rows, int width, const double* columns,
                         int count, bool sum, double* out, size_t ldo);

namespace avx2 {
void lof_plain_distances(const double* queries, int rows, int width, const double* columns,
                         int count, bool sum, double* out, size_t ldo);
}  // namespace avx2
namespace avx512 {
void lof_plain_distances(const double* queries, int rows, int width, const double* columns,
                         int count, bool sum, double* out, size_t ldo);
}  // namespace avx512

}  // namespace zyvo::rt::impl
