/*
 * Rebuilds the message trees by recursion, one function for expressions and one for predicates,
 * each passing level + 1 to its children and checking the level before it looks at the node. The
 * public functions only start that count at 1. Scalars go through scalar_val, and operator numbers
 * through small mappings that give unknown numbers a fixed meaning instead of failing.
 */
#include "runtime/loader/expression_conversion.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/expr/eval_depth.h"
#include "runtime/loader/scalar_values.h"

namespace zyvo::rt::impl {

// Every tree the loader builds must also be one that evaluation descends into.
static_assert(kMaxExpressionNesting <= kMaxTreeDepth);

namespace {

// So 1 becomes 0 and 8 becomes 7, while 0, 9 and negative numbers fall back to EQUAL. The range
// test comes first because the cast itself would accept any number.
SimplePredOp simple_op(int op) {
  // File numbers 1..8 are the runtime's 0..7 in the same order.
  return op >= 1 && op <= 8 ? static_cast<SimplePredOp>(op - 1) : SimplePredOp::EQUAL;
}

SetPredOp set_op(int op) {
  return op == zyvo::SimpleSetPredicate::IN ? SetPredOp::IN : SetPredOp::NOT_IN;
}

CompoundPredOp compound_op(int op) {
  switch (op) {
    case zyvo::CompoundPredicate::OR:
      return CompoundPredOp::OR;
    case zyvo::CompoundPredicate::XOR:
      return CompoundPredOp::XOR;
    case zyvo::CompoundPredicate::SURROGATE:
      return CompoundPredOp::SURROGATE;
    default:
      return CompoundPredOp::AND;
  }
}

// `level` is the depth of the message being converted, the root being 1.
void check_level(int level, const char* what) {
  // Level 256 still passes and 257 throws. As each converter calls this on entry, the recursion
  // ends before a deeper message can use up the stack.
  if (level > kMaxExpressionNesting) {
    throw std::runtime_error(std::string("zyvo: ") + what + " nested more than " +
                             std::to_string(kMaxExpressionNesting) + " levels deep");
  }
}

ExprPtr convert_expression_at(const zyvo::Expression& expression, int level) {
  check_level(level, "expression");
  switch (expression.kind_case()) {
    case zyvo::Expression::kLiteral:
      return make_literal(scalar_val(expression.literal()));
    case zyvo::Expression::kRef:
      return make_column(expression.ref().value());
    case zyvo::Expression::kApply: {
      std::vector<ExprPtr> args;
      args.reserve(static_cast<size_t>(expression.apply().arguments_size()));
      for (const zyvo::Expression& argument : expression.apply().arguments()) {
        // Arguments keep the file's order. Only nesting adds a level: a call with a thousand
        // literal arguments at the root reaches level 2, not 1001.
        args.push_back(convert_expression_at(argument, level + 1));
      }
      return make_apply(expression.apply().function(), std::move(args));
    }
    // Listed without a default, so an unset kind leaves the switch and shares the fallback after
    // it.
    case zyvo::Expression::KIND_NOT_SET:
      break;
  }
  return make_literal(ScalarVal{});  // DOUBLE 0.0
}

PredPtr convert_predicate_at(const zyvo::Predicate& predicate, int level) {
  check_level(level, "predicate");
  switch (predicate.kind_case()) {
    case zyvo::Predicate::kTruePredicate:
      return make_pred(PredTrue{});
    case zyvo::Predicate::kFalsePredicate:
      return make_pred(PredFalse{});
    case zyvo::Predicate::kSimple: {
      const zyvo::SimplePredicate& simple = predicate.simple();
      return make_pred(
          PredSimple{simple.column().value(), simple_op(simple.op()), scalar_val(simple.value())});
    }
    case zyvo::Predicate::kSimpleSet: {
      const zyvo::SimpleSetPredicate& set = predicate.simple_set();
      // The values are copied in file order with duplicates kept, and an empty list stays an empty
      // set predicate.
      PredSet result{set.column().value(), set_op(set.op()), {}};
      result.values.reserve(static_cast<size_t>(set.values_size()));
      for (const zyvo::Scalar& value : set.values()) result.values.push_back(scalar_val(value));
      return make_pred(std::move(result));
    }
    case zyvo::Predicate::kCompound: {
      const zyvo::CompoundPredicate& compound = predicate.compound();
      PredCompound result{compound_op(compound.op()), {}};
      result.children.reserve(static_cast<size_t>(compound.predicates_size()));
      for (const zyvo::Predicate& child : compound.predicates()) {
        // Compound is the one predicate kind that recurses, so it alone deepens the tree. Children
        // keep their order, and a compound without any is built with an empty list.
        result.children.push_back(convert_predicate_at(child, level + 1));
      }
      return make_pred(std::move(result));
    }
    case zyvo::Predicate::KIND_NOT_SET:
      break;
  }
  return make_pred(PredTrue{});
}

}  // namespace

ExprPtr convert_expression(const zyvo::Expression& expression) {
  return convert_expression_at(expression, 1);
}

PredPtr convert_predicate(const zyvo::Predicate& predicate) {
  return convert_predicate_at(predicate, 1);
}

}  // namespace zyvo::rt::impl
