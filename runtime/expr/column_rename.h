// Renaming the graph values that expression and predicate trees read. Used by the loader when it
// moves nodes out of a composite into the outer graph, and to list the names a tree reads. Pure
// functions over immutable trees; safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "runtime/expr/expr.h"

namespace zyvo::rt::impl {

// Maps a graph-value name to the name that replaces it; returns the name itself to keep it.
using ColumnRename = std::function<std::string(const std::string&)>;

// The tree with every column name passed through `rename`. Subtrees in which nothing changes are
// shared with the original (so a rename that keeps every name returns `expr` itself); the
// original is never modified. Null stays null.
ExprPtr rename_expr_columns(const ExprPtr& expr, const ColumnRename& rename);
PredPtr rename_pred_columns(const PredPtr& pred, const ColumnRename& rename);

}  // namespace zyvo::rt::impl
