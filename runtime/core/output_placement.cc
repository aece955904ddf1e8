/*
 * Keeps a per-thread pointer to the current offers, which scopes swap in and restore on exit, so
 * they must end in reverse order.
 */
#include "runtime/core/output_placement.h"

namespace zyvo::rt::impl {
namespace {

thread_local std::vector<PlacedRows>* t_places = nullptr;

}  // namespace

OutputPlacementScope::OutputPlacementScope(std::vector<PlacedRows>* places) noexcept
    : previous_(t_places) {
  t_places = places;
}

OutputPlacementScope::~OutputPlacementScope() { t_places = previous_; }

void* take_placed_rows(DataType dtype, int rows, int cols) noexcept {
  if (t_places == nullptr) return nullptr;
  for (PlacedRows& place : *t_places) {
    // Two offers of equal type and shape go out in list order.
    if (!place.taken && place.dtype == dtype && place.rows == rows && place.cols == cols) {
      place.taken = true;
      return place.data;
    }
  }
  return nullptr;
}

}  // namespace zyvo::rt::impl
