// Values made in place in the answer. While a row block's node runs that writes an output of the
// prediction, the rows of the answer that the block fills are offered here; the first tensor the
// node makes of exactly that element type and shape is laid out in those rows (a store that owns
// nothing, DenseOwnerKind::BORROWED) instead of in memory of its own, so that the answer needs no
// copy of it. The executor checks afterwards which value took the rows: only the output itself
// may keep them (any other value is copied out at once), so an offer that something else took
// costs a copy, never a wrong answer. Per thread; the offers outlive the scope.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/data_type.h"

namespace zyvo::rt::impl {

struct PlacedRows {
  DataType dtype = DataType::FLOAT32;
  int rows = 0;
  int cols = 0;
  void* data = nullptr;  // where the rows begin in the answer
  bool taken = false;
};

// Offers `places` on this thread for the scope's life, in place of the offers before it.
class OutputPlacementScope {
 public:
  explicit OutputPlacementScope(std::vector<PlacedRows>* places) noexcept;
  ~OutputPlacementScope();
  OutputPlacementScope(const OutputPlacementScope&) = delete;
  OutputPlacementScope& operator=(const OutputPlacementScope&) = delete;

 private:
  std::vector<PlacedRows>* previous_;
};

// The rows an offer of that element type and shape gives, marked taken, or null.
void* take_placed_rows(DataType dtype, int rows, int cols) noexcept;

}  // namespace zyvo::rt::impl
