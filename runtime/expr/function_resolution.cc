#include "runtime/expr/function_resolution.h"

#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/expr/eval_depth.h"
#include "runtime/expr/expression_work.h"
#include "runtime/expr/function_apply.h"
#include "runtime/expr/special_forms.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kNamespacePrefix = "zyvo.functions.";

std::string_view lookup_name_of(const std::string& function) {
  const std::string_view name = function;
  if (name.size() > kNamespacePrefix.size() && name.starts_with(kNamespacePrefix))
    return name.substr(kNamespacePrefix.size());
  return name;
}

Status arity_failure(const std::string& function, size_t expected, size_t given) {
  return Status(ErrorCode::INVALID_ARGUMENT, "function '" + function + "' expects " +
                                                 std::to_string(expected) + " argument(s), got " +
                                                 std::to_string(given));
}

// Walks a tree in evaluation order with evaluation's own bounds. Invariants:
// 1. `open_` holds the user functions whose bodies are being walked, outermost first: the calls
//    an evaluation would have open at this point.
// 2. A function in `done_` had its body walked from beginning to end without a failure; it is not
//    walked again, so every body costs one walk however often it is called. A function that is
//    open is walked again when it is called, as evaluation calls it again.
class NameWalk {
 public:
  explicit NameWalk(const UserFunctionMap& functions) : functions_(functions) {}

  Status walk(const Expr& expr) {
    const EvalLevel level(levels_);
    if (!level.within_bounds())
      return Status(ErrorCode::INVALID_ARGUMENT, level.refusal("expression"));
    const auto* apply = std::get_if<ExprApply>(&expr.node);
    if (apply == nullptr) return Status();
    for (const ExprPtr& arg : apply->args) {
      if (Status s = walk(*arg); !s.ok()) return s;
    }
    ResolvedFunction resolved = resolve_function(apply->function, apply->args.size(), &functions_);
    if (!resolved.failure.ok()) return std::move(resolved.failure);
    if (resolved.kind != FunctionKind::USER_FUNCTION) return Status();
    return call(apply->function, *resolved.user);
  }

 private:
  Status call(const std::string& name, const UserFunction& function) {
    if (open_.size() >= static_cast<size_t>(kMaxUserCallDepth)) return nesting_failure(name);
    if (done_.count(&function) > 0 || !function.body) return Status();
    open_.push_back(&function);
    Status body;
    {
      const NewTree tree(levels_);
      body = walk(*function.body);
    }
    open_.pop_back();
    if (!body.ok()) return body;
    // A body that calls an open function recurses until a bound fails, so this one called none.
    done_.insert(&function);
    return Status();
  }

  const UserFunctionMap& functions_;
  EvalLevels levels_;
  std::vector<const UserFunction*> open_;
  std::unordered_set<const UserFunction*> done_;
};

// Counts an evaluation's user-function calls in the order it makes them, to find the call past
// the bound. The names resolve and no function calls itself (NameWalk has passed), so the walk
// ends; a body whose calls all fit is skipped by its count.
class CallCount {
 public:
  explicit CallCount(const UserFunctionMap& functions) : functions_(functions) {}

  // The name of the call past kMaxUserCallsPerEvaluation in `expr`, or null when there is none.
  const std::string* past_bound(const Expr& expr) {
    const auto* apply = std::get_if<ExprApply>(&expr.node);
    if (apply == nullptr) return nullptr;
    for (const ExprPtr& arg : apply->args) {
      if (const std::string* name = past_bound(*arg)) return name;
    }
    const ResolvedFunction resolved =
        resolve_function(apply->function, apply->args.size(), &functions_);
    if (resolved.kind != FunctionKind::USER_FUNCTION) return nullptr;
    if (++calls_ > static_cast<uint64_t>(kMaxUserCallsPerEvaluation)) return &apply->function;
    const UserFunction& function = *resolved.user;
    const uint64_t inner = calls_within(function);
    if (inner <= static_cast<uint64_t>(kMaxUserCallsPerEvaluation) - calls_) {
      calls_ += inner;
      return nullptr;
    }
    return past_bound(*function.body);  // not null: its calls do not fit
  }

 private:
  // The calls one call of `function` makes in its body.
  uint64_t calls_within(const UserFunction& function) {
    if (!function.body) return 0;
    const auto known = within_.find(&function);
    if (known != within_.end()) return known->second;
    const uint64_t calls = expression_work(*function.body, &functions_).calls;
    within_.emplace(&function, calls);
    return calls;
  }

  const UserFunctionMap& functions_;
  uint64_t calls_ = 0;
  std::unordered_map<const UserFunction*, uint64_t> within_;
};

}  // namespace

ResolvedFunction resolve_function(const std::string& function, size_t n_args,
                                  const UserFunctionMap* functions) {
  ResolvedFunction resolved;
  resolved.lookup_name = lookup_name_of(function);
  if (accepts_special_form(resolved.lookup_name, n_args)) {
    resolved.kind = FunctionKind::SPECIAL_FORM;
    return resolved;
  }
  if (is_string_function(resolved.lookup_name)) {
    resolved.kind = FunctionKind::STRING_FUNCTION;
    return resolved;
  }
  if (const BuiltinFunction* builtin = find_builtin_function(resolved.lookup_name)) {
    resolved.kind = FunctionKind::BUILTIN;
    resolved.builtin = builtin;
    // Surplus arguments are evaluated and ignored; too few would leave the kernel without input.
    if (n_args < static_cast<size_t>(builtin->arity))
      resolved.failure = arity_failure(function, static_cast<size_t>(builtin->arity), n_args);
    return resolved;
  }
  // User functions are found only under the name exactly as written, prefix included.
  if (functions != nullptr) {
    const auto it = functions->find(function);
    if (it != functions->end()) {
      resolved.kind = FunctionKind::USER_FUNCTION;
      resolved.user = &it->second;
      if (it->second.params.size() != n_args)
        resolved.failure = arity_failure(function, it->second.params.size(), n_args);
      return resolved;
    }
  }
  resolved.failure =
      Status(ErrorCode::UNKNOWN_OPERATION, "unknown expression function '" + function + "'");
  return resolved;
}

ArgumentRead argument_read(const ResolvedFunction& resolved, size_t position, size_t n_args) {
  switch (resolved.kind) {
    case FunctionKind::SPECIAL_FORM:
      return special_form_read(resolved.lookup_name, position, n_args);
    case FunctionKind::STRING_FUNCTION:
      return ArgumentRead::kNotRead;
    case FunctionKind::BUILTIN:
      return position < static_cast<size_t>(resolved.builtin->arity) ? resolved.builtin->reads
                                                                     : ArgumentRead::kNotRead;
    case FunctionKind::USER_FUNCTION:
    case FunctionKind::NONE:
      break;
  }
  return ArgumentRead::kEachRow;
}

Status nesting_failure(const std::string& function) {
  return Status(ErrorCode::INVALID_ARGUMENT, "function '" + function +
                                                 "': user-function calls nested deeper than " +
                                                 std::to_string(kMaxUserCallDepth));
}

Status call_count_failure(const std::string& function) {
  return Status(ErrorCode::INVALID_ARGUMENT, "function '" + function + "': more than " +
                                                 std::to_string(kMaxUserCallsPerEvaluation) +
                                                 " user-function calls in one evaluation");
}

Status check_function_names(const Expr& expr, const UserFunctionMap& functions) {
  if (Status names = NameWalk(functions).walk(expr); !names.ok()) return names;
  if (expression_work(expr, &functions).calls <= static_cast<uint64_t>(kMaxUserCallsPerEvaluation))
    return Status();
  const std::string* past = CallCount(functions).past_bound(expr);
  return past != nullptr ? call_count_failure(*past) : Status();
}

}  // namespace zyvo::rt::impl
