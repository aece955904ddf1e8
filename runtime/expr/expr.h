// Expression and predicate trees of a model, converted once at load and evaluated per batch of
// rows (expression_eval.h, predicate_eval.h). Trees are immutable once built and are shared by
// pointer, so any number of threads may read one tree at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/expr/scalar_value.h"

namespace zyvo::rt::impl {

struct Expr;
struct Pred;

using ExprPtr = std::shared_ptr<const Expr>;
using PredPtr = std::shared_ptr<const Pred>;

// ---- Expressions ----------------------------------------------------------------------------

// A literal; a string value is kept and only becomes a number (NaN) when evaluated.
struct ExprLiteral {
  ScalarVal value;
};

// A graph value, looked up by name at every evaluation.
struct ExprColumn {
  std::string name;
};

// A function application. `function` is the name as the file writes it (a namespace prefix
// included); it is resolved at every evaluation (function_resolution.h), and the expression
// operators' load-time check resolves it once more against the model's user functions.
struct ExprApply {
  std::string function;
  std::vector<ExprPtr> args;
};

struct Expr {
  std::variant<ExprLiteral, ExprColumn, ExprApply> node;
};

inline ExprPtr make_literal(ScalarVal value) {
  return std::make_shared<const Expr>(Expr{ExprLiteral{std::move(value)}});
}

inline ExprPtr make_column(std::string name) {
  return std::make_shared<const Expr>(Expr{ExprColumn{std::move(name)}});
}

inline ExprPtr make_apply(std::string function, std::vector<ExprPtr> args) {
  return std::make_shared<const Expr>(Expr{ExprApply{std::move(function), std::move(args)}});
}

// ---- Predicates -----------------------------------------------------------------------------
// The operator numbering is the runtime's own, not the model file's.

enum class SimplePredOp : uint8_t {
  LESS_THAN = 0,
  LESS_OR_EQUAL = 1,
  GREATER_THAN = 2,
  GREATER_OR_EQUAL = 3,
  EQUAL = 4,
  NOT_EQUAL = 5,
  IS_MISSING = 6,
  IS_NOT_MISSING = 7,
};

enum class SetPredOp : uint8_t {
  IN = 0,
  NOT_IN = 1,
};

enum class CompoundPredOp : uint8_t {
  AND = 0,
  OR = 1,
  XOR = 2,
  SURROGATE = 3,
};

struct PredTrue {};
struct PredFalse {};

// Compares column 0 of the named value with `value`.
struct PredSimple {
  std::string column;
  SimplePredOp op = SimplePredOp::EQUAL;
  ScalarVal value;
};

// Membership of column 0 of the named value in `values` (duplicates kept as written).
struct PredSet {
  std::string column;
  SetPredOp op = SetPredOp::NOT_IN;
  std::vector<ScalarVal> values;
};

// Folds its children, in order, with `op`. No children means false in every row.
struct PredCompound {
  CompoundPredOp op = CompoundPredOp::AND;
  std::vector<PredPtr> children;
};

struct Pred {
  std::variant<PredTrue, PredFalse, PredSimple, PredSet, PredCompound> node;
};

template <typename Alternative>
PredPtr make_pred(Alternative alternative) {
  return std::make_shared<const Pred>(Pred{std::move(alternative)});
}

}  // namespace zyvo::rt::impl
