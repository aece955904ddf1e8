#include "runtime/expr/function_apply.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/expr/eval_depth.h"
#include "runtime/expr/function_resolution.h"
#include "runtime/expr/special_forms.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {
namespace {

using Columns = std::vector<std::vector<float>>;

// User-function calls currently open on this thread.
thread_local int t_user_call_depth = 0;

class CallDepthGuard {
 public:
  CallDepthGuard() { ++t_user_call_depth; }
  ~CallDepthGuard() { --t_user_call_depth; }
  CallDepthGuard(const CallDepthGuard&) = delete;
  CallDepthGuard& operator=(const CallDepthGuard&) = delete;
};

// The kernel's result over n rows, written over the first argument's list.
std::vector<float> apply_builtin(const BuiltinFunction& builtin, Columns& args, int n) {
  std::vector<float> out = std::move(args[0]);
  if (n > 0) {
    const float* second = builtin.arity >= 2 ? args[1].data() : nullptr;
    builtin.kernel(out.data(), second, out.data(), static_cast<size_t>(n));
  }
  return out;
}

// Binds the arguments to the parameters in a child scope of the caller's store (so the body also
// sees the caller's values) and evaluates the body there. Resolution has checked their count.
ExprResult call_user_function(const std::string& name, const UserFunction& fn, Columns args,
                              const ValueStore& store, int n) {
  if (t_user_call_depth >= kMaxUserCallDepth) return nesting_failure(name);
  // Depth alone does not bound the work: functions that each call the next twice make a number
  // of calls exponential in the depth.
  if (++expression_levels().user_calls > kMaxUserCallsPerEvaluation)
    return call_count_failure(name);
  ValueStore scope(&store);
  for (size_t j = 0; j < args.size(); ++j)
    scope.values[fn.params[j]] = Tensor::from_floats(n, 1, std::move(args[j]));
  if (!fn.body) return std::vector<float>(static_cast<size_t>(n), 0.0f);
  CallDepthGuard depth;
  const NewTree body_tree(expression_levels());
  return eval_expr(*fn.body, scope, n);
}

}  // namespace

ExprResult eval_apply(const ExprApply& apply, const ValueStore& store, int n) {
  Columns args;
  args.reserve(apply.args.size());
  for (const ExprPtr& arg : apply.args) {
    ExprResult value = eval_expr(*arg, store, n);
    if (value.index() != 0) return value;
    args.push_back(std::get<0>(std::move(value)));
  }

  ResolvedFunction resolved =
      resolve_function(apply.function, args.size(), UserFunctionContext::current());
  if (!resolved.failure.ok()) return std::move(resolved.failure);
  switch (resolved.kind) {
    case FunctionKind::SPECIAL_FORM:
      return std::move(*apply_special_form(resolved.lookup_name, args, n));
    case FunctionKind::STRING_FUNCTION:
      return std::vector<float>(static_cast<size_t>(n), std::numeric_limits<float>::quiet_NaN());
    case FunctionKind::BUILTIN:
      return apply_builtin(*resolved.builtin, args, n);
    case FunctionKind::USER_FUNCTION:
      return call_user_function(apply.function, *resolved.user, std::move(args), store, n);
    case FunctionKind::NONE:
      break;
  }
  return std::move(resolved.failure);  // not reached: NONE always carries its failure
}

}  // namespace zyvo::rt::impl
