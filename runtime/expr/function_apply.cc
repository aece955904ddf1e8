#include "runtime/expr/function_apply.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/expr/eval_depth.h"
#include "runtime/expr/function_table.h"
#include "runtime/expr/special_forms.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {
namespace {

using Columns = std::vector<std::vector<float>>;

constexpr std::string_view kNamespacePrefix = "zyvo.functions.";

// User-function calls currently open on this thread.
thread_local int t_user_call_depth = 0;

class CallDepthGuard {
 public:
  CallDepthGuard() { ++t_user_call_depth; }
  ~CallDepthGuard() { --t_user_call_depth; }
  CallDepthGuard(const CallDepthGuard&) = delete;
  CallDepthGuard& operator=(const CallDepthGuard&) = delete;
};

// The name that special forms, string functions and built-ins are looked up under: `function`
// without a leading namespace prefix, when something follows the prefix.
std::string_view lookup_name(const std::string& function) {
  const std::string_view name = function;
  if (name.size() > kNamespacePrefix.size() && name.starts_with(kNamespacePrefix))
    return name.substr(kNamespacePrefix.size());
  return name;
}

Status arity_error(const std::string& name, size_t expected, size_t given) {
  return Status(ErrorCode::INVALID_ARGUMENT, "function '" + name + "' expects " +
                                                 std::to_string(expected) + " argument(s), got " +
                                                 std::to_string(given));
}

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
// sees the caller's values) and evaluates the body there.
ExprResult call_user_function(const std::string& name, const UserFunction& fn, Columns args,
                              const ValueStore& store, int n) {
  if (fn.params.size() != args.size()) return arity_error(name, fn.params.size(), args.size());
  if (t_user_call_depth >= kMaxUserCallDepth) {
    return Status(ErrorCode::INVALID_ARGUMENT, "function '" + name +
                                                   "': user-function calls nested deeper than " +
                                                   std::to_string(kMaxUserCallDepth));
  }
  // Depth alone does not bound the work: functions that each call the next twice make a number
  // of calls exponential in the depth.
  if (++expression_levels().user_calls > kMaxUserCallsPerEvaluation) {
    return Status(ErrorCode::INVALID_ARGUMENT, "function '" + name + "': more than " +
                                                   std::to_string(kMaxUserCallsPerEvaluation) +
                                                   " user-function calls in one evaluation");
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

  const std::string_view name = lookup_name(apply.function);
  if (std::optional<std::vector<float>> values = apply_special_form(name, args, n))
    return std::move(*values);
  if (is_string_function(name))
    return std::vector<float>(static_cast<size_t>(n), std::numeric_limits<float>::quiet_NaN());
  if (const BuiltinFunction* builtin = find_builtin_function(name)) {
    // Surplus arguments are evaluated and ignored; too few would leave the kernel without input.
    if (args.size() < static_cast<size_t>(builtin->arity))
      return arity_error(apply.function, static_cast<size_t>(builtin->arity), args.size());
    return apply_builtin(*builtin, args, n);
  }

  // User functions are found only under the name exactly as written, prefix included.
  if (const UserFunctionMap* functions = UserFunctionContext::current()) {
    const auto it = functions->find(apply.function);
    if (it != functions->end())
      return call_user_function(apply.function, it->second, std::move(args), store, n);
  }
  return Status(ErrorCode::UNKNOWN_OPERATION,
                "unknown expression function '" + apply.function + "'");
}

}  // namespace zyvo::rt::impl
