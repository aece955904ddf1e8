// Expressions and predicates of a model file (zyvo::Expression, zyvo::Predicate) as the
// runtime's immutable Expr and Pred trees. Called while a model loads by attribute conversion,
// user-function conversion and the tree converters (complex predicates); pure, thread-confined to
// the loading thread like the message it reads.
#pragma once

#include "proto/zyvo.pb.h"
#include "runtime/expr/expr.h"

namespace zyvo::rt::impl {

// The deepest expression or predicate tree (the root is level 1) a conversion builds. Conversion
// recurses once per level, and a message built in memory, unlike a parsed file, has no nesting
// bound of its own; evaluation refuses deeper trees anyway, so nothing that could run is lost.
inline constexpr int kMaxExpressionNesting = 256;

// A structural copy: nothing is resolved. No kind set gives the literal DOUBLE 0.0. A tree deeper
// than kMaxExpressionNesting throws std::runtime_error "zyvo: expression nested more than 256
// levels deep".
ExprPtr convert_expression(const zyvo::Expression& expression);

// A structural copy with the runtime's operator numbering (an unknown simple operator is EQUAL,
// an unknown set operator NOT_IN, an unknown boolean operator AND). No kind set gives PredTrue.
// Compound predicates nested deeper than kMaxExpressionNesting throw std::runtime_error
// "zyvo: predicate nested more than 256 levels deep".
PredPtr convert_predicate(const zyvo::Predicate& predicate);

}  // namespace zyvo::rt::impl
