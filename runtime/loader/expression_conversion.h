// Expressions and predicates of a model file (zyvo::Expression, zyvo::Predicate) as the
// runtime's immutable Expr and Pred trees. Called while a model loads by attribute conversion,
// user-function conversion and the tree converters (complex predicates); pure, thread-confined to
// the loading thread like the message it reads. Recursion follows the message nesting, which the
// parser already limits to 100 levels.
#pragma once

#include "proto/zyvo.pb.h"
#include "runtime/expr/expr.h"

namespace zyvo::rt::impl {

// A structural copy: nothing is resolved. No kind set gives the literal DOUBLE 0.0.
ExprPtr convert_expression(const zyvo::Expression& expression);

// A structural copy with the runtime's operator numbering (an unknown simple operator is EQUAL,
// an unknown set operator NOT_IN, an unknown boolean operator AND). No kind set gives PredTrue.
PredPtr convert_predicate(const zyvo::Predicate& predicate);

}  // namespace zyvo::rt::impl
