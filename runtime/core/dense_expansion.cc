/*
 * Limits how far a sparse tensor may grow when made dense: one function computes an allowance from
 * what the sparse form carries, the other compares the tensor's shape with the allowance stored in
 * its CSR part.
 */
#include "runtime/core/dense_expansion.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zyvo::rt::impl {

namespace {

constexpr uint64_t kAllowanceBase = 1048576;
constexpr uint64_t kMaxCells = 2147483647;

}  // namespace

uint64_t dense_cell_allowance(int64_t stored, int64_t rows) {
  // Both counts are below 2^31, so the sum and the product fit 64 bits.
  const uint64_t carried = static_cast<uint64_t>(stored) + static_cast<uint64_t>(rows) + 1;
  // 10 stored cells over 5 rows carry 16, which allows 256 + 1048576 = 1048832 cells; the cap
  // takes over from 134152192 carried.
  return std::min(16 * carried + kAllowanceBase, kMaxCells);
}

void check_dense_expansion(const Tensor& t) {
  if (t.layout != TensorLayout::SPARSE_CSR || !t.extras || !t.extras->csr) return;
  const Tensor::Csr& csr = *t.extras->csr;
  // Widened before multiplying, as the product of two int sizes can exceed 32 bits; a negative
  // size counts as 0.
  const uint64_t cells =
      static_cast<uint64_t>(std::max(t.rows, 0)) * static_cast<uint64_t>(std::max(t.cols, 0));
  if (cells <= csr.max_dense_cells) return;
  throw std::length_error("zyvo: sparse tensor " + std::to_string(t.rows) + " x " +
                          std::to_string(t.cols) + " stores " + std::to_string(csr.indices.size()) +
                          " cells: its dense form of " + std::to_string(cells) +
                          " cells exceeds the allowance of " + std::to_string(csr.max_dense_cells));
}

}  // namespace zyvo::rt::impl
