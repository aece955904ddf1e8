// The eight-lane walk: one tree of a simple float ensemble over groups of eight rows with 256-bit
// gathers, for input that may hold NaN, and the scalar reference it matches bit for bit. Called
// by the single-output blocked walk; reads the tree and rows, writes the rows' cells: thread-safe.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {

// Vector steps taken before the lanes still on a branch node are finished one at a time.
inline constexpr int kEightLaneStepCap = 64;

// For the 8 * groups rows X + r * stride: walks `tree` from its root (LE: the first child when
// x <= threshold, else when x < threshold; NaN to the default child) and adds the value of the
// leaf reached to out[r]. Lanes still on a branch after kEightLaneStepCap steps (trees deeper
// than that) are finished by the scalar walk, so every row adds its own leaf's value. The tree
// has one value per leaf and no complex predicate; stride is at least 1. Two groups are walked
// side by side so that the gathers of one hide the latency of the other's.
void eight_lane_walk(const FlatTree<float>& tree, const float* X, int64_t stride, bool le,
                     int groups, float* out);

// The row-by-row reference of eight_lane_walk.
inline void eight_lane_walk_scalar(const FlatTree<float>& tree, const float* X, int64_t stride,
                                   bool le, int groups, float* out) {
  for (int r = 0; r < 8 * groups; ++r) {
    const float* row = X + r * stride;
    const int leaf =
        le ? traverse_simple<float, true>(tree, row) : traverse_simple<float, false>(tree, row);
    out[r] += tree.leaf_value[leaf];
  }
}

}  // namespace zyvo::rt::impl
