// The compact records of a tree ensemble (CompactForest, flat_tree.h) for the walks of trees too
// deep or too sparse to pad: built once at load by the engine builder, after the perfect forest,
// on the loading thread; read-only afterwards.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Lays out, in model order, every tree that has no complex predicate, compares with one operator
// and is not padded by model.perfect; leaves model.compact unbuilt when no tree qualifies. A tree
// whose nodes are reached twice from its root (a shared child), whose split features pass
// kCompactFeatureMask, or whose records would pass INT32_MAX in all is not laid out and keeps its
// own arrays. The trees must be valid (tree_validate.h).
template <FloatOrDouble T>
void build_compact_forest(TreeEnsembleModel<T>& model);

}  // namespace zyvo::rt::impl
