/*
 * Rewrites the column names in expression and predicate trees by walking down to the leaves and
 * rebuilding on the way back up. A node is rebuilt if its own name or one of its children changed;
 * otherwise the incoming pointer is returned. Parents rely on that pointer identity to tell
 * whether anything below them changed.
 */
#include "runtime/expr/column_rename.h"

#include <utility>
#include <vector>

namespace zyvo::rt::impl {

ExprPtr rename_expr_columns(const ExprPtr& expr, const ColumnRename& rename) {
  if (!expr) return expr;
  if (const auto* column = std::get_if<ExprColumn>(&expr->node)) {
    std::string renamed = rename(column->name);
    return renamed == column->name ? expr : make_column(std::move(renamed));
  }
  if (const auto* apply = std::get_if<ExprApply>(&expr->node)) {
    std::vector<ExprPtr> args;
    args.reserve(apply->args.size());
    bool changed = false;
    for (const ExprPtr& arg : apply->args) {
      args.push_back(rename_expr_columns(arg, rename));
      // Compares pointers, not contents. Renaming only b in f(a, b) yields a new application that
      // still holds the original a.
      changed = changed || args.back() != arg;
    }
    return changed ? make_apply(apply->function, std::move(args)) : expr;
  }
  return expr;  // a literal reads nothing
}

PredPtr rename_pred_columns(const PredPtr& pred, const ColumnRename& rename) {
  if (!pred) return pred;
  if (const auto* simple = std::get_if<PredSimple>(&pred->node)) {
    std::string renamed = rename(simple->column);
    if (renamed == simple->column) return pred;
    // Nodes are const and may be shared with other trees, so the new name goes into a copy that
    // keeps the operator and the comparison value.
    PredSimple copy = *simple;
    copy.column = std::move(renamed);
    return make_pred(std::move(copy));
  }
  if (const auto* set = std::get_if<PredSet>(&pred->node)) {
    std::string renamed = rename(set->column);
    if (renamed == set->column) return pred;
    PredSet copy = *set;
    copy.column = std::move(renamed);
    return make_pred(std::move(copy));
  }
  if (const auto* compound = std::get_if<PredCompound>(&pred->node)) {
    PredCompound copy;
    copy.op = compound->op;
    copy.children.reserve(compound->children.size());
    bool changed = false;
    for (const PredPtr& child : compound->children) {
      copy.children.push_back(rename_pred_columns(child, rename));
      changed = changed || copy.children.back() != child;
    }
    // The rebuilt child list is dropped when no child changed, which keeps the original node
    // shared.
    return changed ? make_pred(std::move(copy)) : pred;
  }
  return pred;  // constant truth values read nothing
}

}  // namespace zyvo::rt::impl
