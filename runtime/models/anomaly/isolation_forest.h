// Load-time checks of one isolation tree, used by the isolation-forest factory on the loading
// thread. Pure; reads the tree only.
#pragma once

#include "runtime/models/anomaly/anomaly_node.h"

namespace zyvo::rt::impl {

// Throws std::runtime_error naming tree `index` when an array other than `children` differs in
// length from `is_leaf`, or when the links a row can follow from the root (in-range children of
// branch nodes with two children) close a cycle, so that the walk would never end.
void check_isolation_tree(const IsolationTree& tree, int index);

}  // namespace zyvo::rt::impl
