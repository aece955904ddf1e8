/*
 * Estimates what evaluating an expression costs, as fixed steps, steps per row and user-function
 * calls. WorkCount walks the tree, adds up the arguments of each application, and follows calls
 * into user-function bodies. Sums saturate, so an enormous estimate stays at the maximum instead
 * of wrapping round to a small one.
 */
#include "runtime/expr/expression_work.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "runtime/core/tensor_size.h"
#include "runtime/expr/eval_depth.h"
#include "runtime/expr/function_resolution.h"
#include "runtime/expr/function_table.h"

namespace zyvo::rt::impl {
namespace {

constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

void add(ExpressionWork& total, const ExpressionWork& part) {
  total.steps = saturating_add(total.steps, part.steps);
  total.per_row = saturating_add(total.per_row, part.per_row);
  total.calls = saturating_add(total.calls, part.calls);
}

// Each function's body is counted once and its work reused at every call.
class WorkCount {
 public:
  explicit WorkCount(const UserFunctionMap* functions) : functions_(functions) {}

  ExpressionWork of(const Expr& expr) {
    // Past the depth bound the work counts as the maximum, which carries through the sums up to
    // the root. The level is given back before returning, so sibling subtrees are counted from the
    // right depth.
    if (++levels_ > kMaxEvaluationDepth) {
      --levels_;
      return ExpressionWork{kMost, kMost, kMost};
    }
    ExpressionWork work{kExprNodeSteps, kExprRowSteps, 0};
    if (const auto* apply = std::get_if<ExprApply>(&expr.node)) {
      for (const ExprPtr& arg : apply->args) add(work, of(*arg));
      const ResolvedFunction resolved =
          resolve_function(apply->function, apply->args.size(), functions_);
      if (resolved.failure.ok() && resolved.kind == FunctionKind::USER_FUNCTION) {
        add(work, call(*resolved.user));
      }
      if (resolved.kind == FunctionKind::BUILTIN && calls_math_library(resolved.builtin->name)) {
        // The node was already charged kExprRowSteps above, so only the difference is added.
        work.per_row = saturating_add(work.per_row, kExprLibraryRowSteps - kExprRowSteps);
      }
    }
    --levels_;
    return work;
  }

 private:
  // One call of `function`: its scope and bound arguments, and its body.
  ExpressionWork call(const UserFunction& function) {
    // Binding costs one row step per parameter; the final 1 counts the call itself, and calls made
    // inside the body are added with it.
    ExpressionWork work{kUserCallSteps, saturating_mul(function.params.size(), kExprRowSteps), 1};
    if (!function.body) return work;
    // Without this reuse, functions that each call the next one twice would double the walk at
    // every level.
    const auto known = bodies_.find(&function);
    if (known != bodies_.end()) {
      add(work, known->second);
      return work;
    }
    // A function stays in open_ while its body is being counted, so a recursive call adds its own
    // call cost and the walk ends.
    if (!open_.insert(&function).second) return work;  // calls itself: refused at load
    const ExpressionWork body = of(*function.body);
    open_.erase(&function);
    bodies_.emplace(&function, body);
    add(work, body);
    return work;
  }

  const UserFunctionMap* functions_;
  int levels_ = 0;
  std::unordered_set<const UserFunction*> open_;
  std::unordered_map<const UserFunction*, ExpressionWork> bodies_;
};

}  // namespace

std::span<const std::string_view> math_library_functions() {
  static constexpr std::string_view kLibraryCalls[] = {
      "mod", "exp", "exp2", "log",  "log2", "log10", "log1p",   "cbrt",     "pow", "sin",
      "cos", "tan", "asin", "acos", "atan", "atan2", "sigmoid", "softplus", "tanh"};
  return kLibraryCalls;
}

bool calls_math_library(std::string_view name) {
  const std::span<const std::string_view> calls = math_library_functions();
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

uint64_t ExpressionWork::over(int64_t rows) const {
  // A negative row count is taken as 0, since the cast would otherwise make it huge. With steps 10
  // and per_row 3, 4 rows give 22 and -1 rows give 10.
  return saturating_add(steps, saturating_mul(per_row, static_cast<uint64_t>(rows > 0 ? rows : 0)));
}

ExpressionWork expression_work(const Expr& expr, const UserFunctionMap* functions) {
  // The counter lives for this one call, so body costs keyed by function address are not carried
  // over to another function map.
  return WorkCount(functions).of(expr);
}

}  // namespace zyvo::rt::impl
