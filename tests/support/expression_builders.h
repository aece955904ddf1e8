// Expression trees and user functions built in C++ for the tests of expression evaluation, its
// load-time check and the expression operators. Header-only; every builder returns a new tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/expr/expr.h"
#include "runtime/graph/user_function.h"

namespace zyvo::rt::impl::testing {

inline ExprPtr lit(double d) {
  ScalarVal v;
  v.kind = ScalarKind::DOUBLE;
  v.d = d;
  return make_literal(v);
}

inline ExprPtr col(const std::string& name) { return make_column(name); }

inline ExprPtr call(const std::string& function, std::vector<ExprPtr> args = {}) {
  return make_apply(function, std::move(args));
}

inline UserFunction user_function(std::vector<std::string> params, ExprPtr body) {
  return UserFunction{std::move(params), std::move(body)};
}

// f0(v) .. f<calls - 1>(v), each applying the next to v inside `wraps` applications of the
// identity function "id", the last answering v: `calls` nested calls of one tree level each and
// `wraps` more levels per call.
inline UserFunctionMap call_chain(int calls, int wraps = 0) {
  UserFunctionMap functions;
  functions["id"] = user_function({"v"}, col("v"));
  for (int i = 0; i < calls; ++i) {
    ExprPtr body = i == calls - 1 ? col("v") : call("f" + std::to_string(i + 1), {col("v")});
    for (int w = 0; w < wraps; ++w) body = call("id", {body});
    functions["f" + std::to_string(i)] = user_function({"v"}, body);
  }
  return functions;
}

}  // namespace zyvo::rt::impl::testing
