// Preparation of a converted tree model for the fast walks: the float copy of a double model, the
// array-of-structs copies, the uniform leaf depths and the flattened forest. Runs once per tree
// node at load, on the loading thread; the depth walks keep per-thread scratch, so several models
// may be prepared on different threads at once.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// The model with every threshold, leaf value, weight and base score rounded to float (to nearest;
// beyond the float range to infinity; NaN stays NaN). Predicates are shared, not copied; the
// forest is not built.
TreeEnsembleModel<float> narrow_tree_ensemble_model(const TreeEnsembleModel<double>& model);

// Adds to `model`, in place, the `aos` copy and uniform depth of every tree that compares with a
// single operator and has no complex predicate, and builds the flattened forest when every tree
// is eligible (width 1, no complex predicate, all LT-only or all LE-only, some branch node), the
// perfect forest (perfect_forest.h) and the compact records (compact_forest.h). A model with a
// built forest keeps no per-tree `aos`. The trees must be valid (tree_validate.h).
template <FloatOrDouble T>
void prepare_tree_ensemble_model(TreeEnsembleModel<T>& model);

// The depth shared by every leaf reachable from the root over first and second children (the
// root at depth 0), or 0 when leaves lie at different depths or the tree has no nodes.
template <FloatOrDouble T>
int32_t detect_uniform_depth(const FlatTree<T>& tree);

// The greatest depth of a leaf reachable from the root over first and second children; 0 for a
// single leaf or a tree without nodes.
template <FloatOrDouble T>
int32_t detect_max_depth(const FlatTree<T>& tree);

}  // namespace zyvo::rt::impl
