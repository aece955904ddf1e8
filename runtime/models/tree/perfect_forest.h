// The perfect forest of a simple tree ensemble (flat_tree.h): every tree padded to a perfect
// binary tree of its own depth, for the blocked walks. Built once at load by the engine builder,
// on the loading thread; read-only afterwards.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Deepest tree that is padded; a deeper one leaves the model without a perfect forest.
inline constexpr int32_t kMaxPerfectDepth = 24;
// Slots (branch and leaf) the padded trees may take per node of the original trees, over the
// whole model: beyond that, padding would cost more memory and steps than it saves.
inline constexpr int64_t kPerfectSlotsPerNode = 2;

// Builds model.perfect when the model is a simple ensemble (one value per leaf, no complex
// predicate, LESS_THAN everywhere or LESS_OR_EQUAL everywhere) with at least one tree, no tree
// deeper than kMaxPerfectDepth, and padding within kPerfectSlotsPerNode; otherwise leaves it
// unbuilt. routes_missing tells whether it may be walked with missing values. The trees must be
// valid (tree_validate.h).
template <FloatOrDouble T>
void build_perfect_forest(TreeEnsembleModel<T>& model);

}  // namespace zyvo::rt::impl
