#include "runtime/expr/expression_rows.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/expr/eval_depth.h"
#include "runtime/expr/function_apply.h"
#include "runtime/expr/function_resolution.h"

namespace zyvo::rt::impl {
namespace {

// The tree nodes one analysis visits, the bodies of the calls it follows included: past it the
// value is not known (calls that each call the next twice would make the walk exponential).
constexpr int64_t kMaxVisits = 1 << 20;

ValueRows rows_of_law(const std::optional<RowLaw>& law) {
  if (law && law->is_per_row()) return ValueRows::kPerRow;
  if (law && law->is_one_cell()) return ValueRows::kSame;
  return ValueRows::kUnknown;
}

// The rows of a value computed row by row from values of rows `a` and `b`.
ValueRows row_by_row(ValueRows a, ValueRows b) { return std::max(a, b); }

// Walks a tree as evaluation does. Invariant: `calls_` holds the user-function calls that
// evaluation would have open at the node being walked, outermost first, each with the rows of the
// arguments bound to its parameters.
class RowsWalk {
 public:
  RowsWalk(const NameLaw& law_of, const UserFunctionMap* functions)
      : law_of_(law_of), functions_(functions) {}

  ValueRows walk(const Expr& expr) {
    if (++visits_ > kMaxVisits || depth_ >= kMaxEvaluationDepth) return ValueRows::kUnknown;
    ++depth_;
    const ValueRows rows = std::visit(
        [this](const auto& node) {
          using Node = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<Node, ExprLiteral>) {
            return ValueRows::kSame;
          } else if constexpr (std::is_same_v<Node, ExprColumn>) {
            return column(node.name);
          } else {
            return apply(node);
          }
        },
        expr.node);
    --depth_;
    return rows;
  }

 private:
  struct Call {
    const UserFunction* function;
    std::vector<ValueRows> arguments;
  };

  // A call's own parameters first (the later of two that share a name), then its caller's, and
  // so on out to the expression's scope.
  ValueRows column(const std::string& name) const {
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call) {
      const std::vector<std::string>& params = call->function->params;
      for (size_t j = params.size(); j-- > 0;) {
        if (params[j] == name) return call->arguments[j];
      }
    }
    return rows_of_law(law_of_(name));
  }

  ValueRows apply(const ExprApply& application) {
    std::vector<ValueRows> arguments;
    arguments.reserve(application.args.size());
    for (const ExprPtr& arg : application.args) arguments.push_back(walk(*arg));
    const ResolvedFunction resolved =
        resolve_function(application.function, arguments.size(), functions_);
    if (!resolved.failure.ok()) return ValueRows::kUnknown;
    if (resolved.kind == FunctionKind::USER_FUNCTION) {
      return call(*resolved.user, std::move(arguments));
    }
    ValueRows rows = ValueRows::kSame;
    for (size_t j = 0; j < arguments.size(); ++j) {
      switch (argument_read(resolved, j, arguments.size())) {
        case ArgumentRead::kEachRow:
          rows = row_by_row(rows, arguments[j]);
          break;
        case ArgumentRead::kFirstRow:
          // The first row of the run stands for every row: only a value the same in every row
          // gives each row what the request's first row would.
          if (arguments[j] != ValueRows::kSame) rows = ValueRows::kUnknown;
          break;
        case ArgumentRead::kNotRead:
          break;
      }
    }
    return rows;
  }

  ValueRows call(const UserFunction& function, std::vector<ValueRows> arguments) {
    if (calls_.size() >= static_cast<size_t>(kMaxUserCallDepth)) return ValueRows::kUnknown;
    if (!function.body) return ValueRows::kSame;  // 0 in every row
    calls_.push_back(Call{&function, std::move(arguments)});
    const ValueRows rows = walk(*function.body);
    calls_.pop_back();
    return rows;
  }

  const NameLaw& law_of_;
  const UserFunctionMap* functions_;
  std::vector<Call> calls_;
  int64_t visits_ = 0;
  int depth_ = 0;
};

}  // namespace

ValueRows expression_rows(const Expr& expr, const NameLaw& law_of,
                          const UserFunctionMap* functions) {
  return RowsWalk(law_of, functions).walk(expr);
}

}  // namespace zyvo::rt::impl
