#include "runtime/expr/function_apply.h"

#include <string>
#include <utility>
#include <vector>

#include "runtime/expr/eval_depth.h"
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

// Binds the arguments to the parameters in a child scope of the caller's store (so the body also
// sees the caller's values) and evaluates the body there.
ExprResult call_user_function(const std::string& name, const UserFunction& fn, Columns args,
                              const ValueStore& store, int n) {
  if (fn.params.size() != args.size()) {
    return Status(ErrorCode::INVALID_ARGUMENT,
                  "function '" + name + "' expects " + std::to_string(fn.params.size()) +
                      " argument(s), got " + std::to_string(args.size()));
  }
  if (t_user_call_depth >= kMaxUserCallDepth) {
    return Status(ErrorCode::INVALID_ARGUMENT, "function '" + name +
                                                   "': user-function calls nested deeper than " +
                                                   std::to_string(kMaxUserCallDepth));
  }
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

  // Built-in functions are not resolved yet: every name that is not a user function of the
  // running model is unknown.
  if (const UserFunctionMap* functions = UserFunctionContext::current()) {
    const auto it = functions->find(apply.function);
    if (it != functions->end())
      return call_user_function(apply.function, it->second, std::move(args), store, n);
  }
  return Status(ErrorCode::UNKNOWN_OPERATION,
                "unknown expression function '" + apply.function + "'");
}

}  // namespace zyvo::rt::impl
