/*
 * Tests the array sizes first and then scans the row pointers and columns, throwing at the first
 * broken rule. The order matters, since reading the first and last row pointer relies on the size
 * test before it.
 */
#include "runtime/core/csr_check.h"

#include <stdexcept>
#include <string>

namespace zyvo::rt::impl {

void check_csr_arrays(int rows, int cols, size_t n_values, const std::vector<int32_t>& indices,
                      const std::vector<int32_t>& indptr) {
  const std::string where =
      "zyvo: sparse tensor " + std::to_string(rows) + " x " + std::to_string(cols) + ": ";
  if (indices.size() != n_values) {
    throw std::invalid_argument(where + std::to_string(indices.size()) + " column indices for " +
                                std::to_string(n_values) + " values");
  }
  // Even zero rows need one pointer, so front() and back() below have an element to read. Widening
  // rows before adding 1 keeps the largest int from overflowing.
  if (indptr.size() != static_cast<size_t>(rows) + 1) {
    throw std::invalid_argument(where + std::to_string(indptr.size()) + " row pointers, expected " +
                                std::to_string(int64_t{rows} + 1));
  }
  if (indptr.front() < 0) {
    throw std::invalid_argument(where + "row pointer 0 is negative");
  }
  for (size_t r = 0; r + 1 < indptr.size(); ++r) {
    if (indptr[r + 1] < indptr[r]) {
      throw std::invalid_argument(where + "row pointers decrease at row " + std::to_string(r));
    }
  }
  // With a first pointer of 0 or more and no decrease, the last cannot be negative, so the cast
  // keeps its value. For 2 rows and 3 values, {0, 1, 3} passes and {0, 1, 2} stops here.
  if (static_cast<uint64_t>(indptr.back()) != n_values) {
    throw std::invalid_argument(where + "row pointers end at " + std::to_string(indptr.back()) +
                                ", expected the value count " + std::to_string(n_values));
  }
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] < 0 || indices[k] >= cols) {
      throw std::invalid_argument(where + "column index " + std::to_string(indices[k]) +
                                  " of value " + std::to_string(k) + " is outside [0, " +
                                  std::to_string(cols) + ")");
    }
  }
}

}  // namespace zyvo::rt::impl
