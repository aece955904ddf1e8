// Kernel rows: the kernel values of a block of input rows against every support vector of a
// model, each the value kernel_value (svm_kernel.h) gives that pair, bit for bit: the sums tiled
// over rows and support vectors (tiled_sums.h), then the kernel function over the whole block
// (the RBF exponentials eight floats or four doubles at a time, vector_exp.h). Used by the SVM
// decision functions and the kernel one-class SVM. Pure over caller-owned arrays, scratch per
// thread; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/core/float_or_double.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/models/common/svm_kernel.h"

namespace zyvo::rt::impl {

// A model's support vectors as the kernel rows read them.
template <FloatOrDouble T>
struct SupportVectorSet {
  const T* vectors = nullptr;  // count rows of width values, row-major
  const T* tails = nullptr;    // tile_tails(vectors, count, width)
  int count = 0;
  int width = 0;
};

// K[r * count + s] = kernel_value(kernel, X + r * width, vectors + s * width, width) for r < rows
// and s < count (X row-major, width values a row). Writes nothing else.
template <FloatOrDouble T>
void kernel_rows(const KernelParams<T>& kernel, const SupportVectorSet<T>& set, const T* X,
                 int rows, T* K);

// Rows whose kernel rows are computed together: up to 64, fewer when their kernel rows would pass
// 256 KiB, at least one.
template <FloatOrDouble T>
int kernel_chunk_rows(int count) {
  constexpr size_t kChunkBytes = size_t{256} << 10;
  constexpr size_t kMostRows = 64;
  const size_t per_row = static_cast<size_t>(count > 0 ? count : 1) * sizeof(T);
  return static_cast<int>(std::clamp<size_t>(kChunkBytes / per_row, 1, kMostRows));
}

struct KernelRowScratch;

// Calls each(r, K_r) for every row r < rows of X in order, K_r its set.count kernel values,
// computed a chunk of rows at a time into per-thread scratch that K_r points into until each
// returns.
template <FloatOrDouble T, class Each>
void for_each_kernel_row(const KernelParams<T>& kernel, const SupportVectorSet<T>& set, const T* X,
                         int rows, Each&& each) {
  const int chunk = kernel_chunk_rows<T>(set.count);
  const size_t count = static_cast<size_t>(set.count > 0 ? set.count : 0);
  ScratchBuffer<T> K = thread_scratch<T, KernelRowScratch>(static_cast<size_t>(chunk) * count);
  for (int start = 0; start < rows; start += chunk) {
    const int n = std::min(chunk, rows - start);
    kernel_rows(kernel, set, X + static_cast<int64_t>(start) * set.width, n, K.data());
    for (int r = 0; r < n; ++r) each(static_cast<int64_t>(start) + r, K.data() + r * count);
  }
}

}  // namespace zyvo::rt::impl
