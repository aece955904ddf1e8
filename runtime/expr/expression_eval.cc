/*
 * Evaluates an expression tree one node at a time, producing a whole column of floats per node.
 * Literals are repeated for each row, columns are read from the store, and applications go to
 * eval_apply. Each call opens one nesting level, which closes again on every way out, exceptions
 * included.
 */
#include "runtime/expr/expression_eval.h"

#include <type_traits>
#include <utility>

#include "runtime/expr/column_read.h"
#include "runtime/expr/eval_depth.h"
#include "runtime/expr/function_apply.h"
#include "runtime/expr/literal_value.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

ExprResult eval_expr(const Expr& expr, const ValueStore& store, int n) {
  EvalLevels& levels = expression_levels();
  const EvalLevel level(levels);
  // An outermost evaluation starts its own count of user-function calls.
  if (levels.total == 1) levels.user_calls = 0;
  // Checked before the node is visited, so a tree that is too deep stops here instead of recursing
  // further.
  if (!level.within_bounds())
    return Status(ErrorCode::INVALID_ARGUMENT, level.refusal("expression"));
  if (n < 0) n = 0;
  return std::visit(
      [&](const auto& node) -> ExprResult {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, ExprLiteral>) {
          return std::vector<float>(static_cast<size_t>(n), literal_as_float(node.value));
        } else if constexpr (std::is_same_v<Node, ExprColumn>) {
          return read_column0(store.get(node.name), n);
        } else {
          return eval_apply(node, store, n);
        }
      },
      expr.node);
}

}  // namespace zyvo::rt::impl
