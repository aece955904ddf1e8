// Bounds on operator nodes that their attributes alone fix, checked while the model loads, so
// that no model loads and then fails every request for a reason its file already held.
#pragma once

#include <string>

#include "runtime/expr/attr_value.h"

namespace zyvo::rt::impl {

// Refuses, with std::runtime_error naming the node, a "zyvo.text/HashingVectorizer" whose
// "num_features" (read as the operator reads it) is below 1, or whose output row of 4-byte cells
// would take more than the model's budget for dense forms (LoadLimits::dense_form_budget).
// Other operators pass.
void check_operator_bounds(const std::string& node_name, const std::string& domain,
                           const std::string& op, const AttrMap& attrs);

}  // namespace zyvo::rt::impl
