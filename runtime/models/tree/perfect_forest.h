// The perfect forest of a simple tree ensemble (flat_tree.h): the trees padded to perfect binary
// trees of their own depths, for the blocked walks. Built once at load by the engine builder, on
// the loading thread; read-only afterwards.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Deepest tree that is padded.
inline constexpr int32_t kMaxPerfectDepth = 24;
// Slots (branch and leaf) a padded tree may always take per node of the original tree; over the
// whole model, when every tree is within kMaxPerfectDepth and the padded forest within this
// many slots per node, every tree is padded.
inline constexpr int64_t kPerfectSlotsPerNode = 2;
// Otherwise each tree beyond kPerfectSlotsPerNode whose slots take at most kPerfectTreeBytes is
// padded, in model order, while those trees' slots together take at most kPerfectPaddingBytes:
// a block's walk then still finds the padded trees in the caches, and an uneven tree walks its
// depth in steps that read no child index. A deep tree of few nodes (a random forest's) would
// spend the budget on slots that no row reaches, and is not padded.
inline constexpr int64_t kPerfectTreeBytes = int64_t{16} << 10;
inline constexpr int64_t kPerfectPaddingBytes = int64_t{4} << 20;

// Builds model.perfect when the model is a simple ensemble (one value per leaf, no complex
// predicate, LESS_THAN everywhere or LESS_OR_EQUAL everywhere) and at least one of its trees is
// padded by the rules above; otherwise leaves it unbuilt. Each tree's routes_missing tells
// whether its slots may be walked with missing values. The trees must be valid
// (tree_validate.h).
template <FloatOrDouble T>
void build_perfect_forest(TreeEnsembleModel<T>& model);

}  // namespace zyvo::rt::impl
