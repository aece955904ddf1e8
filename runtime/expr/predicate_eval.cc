/*
 * Evaluates a predicate tree by recursion: eval_pred picks the work by node type, leaves test one
 * column row by row, and compound nodes call eval_pred for each child and fold the bytes into one
 * result. Bytes are kept at 0 or 1 throughout, because the folding uses bitwise operators as
 * logic. A child's failed status ends the evaluation and becomes the result.
 */
#include "runtime/expr/predicate_eval.h"

#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "runtime/expr/column_read.h"
#include "runtime/expr/eval_depth.h"
#include "runtime/expr/literal_value.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {
namespace {

using Bytes = std::vector<uint8_t>;

// The two missing tests ignore v. If v itself is NaN, as a STRING literal gives, the orderings and
// EQUAL are false, while NOT_EQUAL is true for any x that is not NaN.
bool simple_test(SimplePredOp op, float x, float v) {
  switch (op) {
    case SimplePredOp::IS_MISSING:
      return std::isnan(x);
    case SimplePredOp::IS_NOT_MISSING:
      return !std::isnan(x);
    case SimplePredOp::LESS_THAN:
      return x < v;
    case SimplePredOp::LESS_OR_EQUAL:
      return x <= v;
    case SimplePredOp::GREATER_THAN:
      return x > v;
    case SimplePredOp::GREATER_OR_EQUAL:
      return x >= v;
    case SimplePredOp::EQUAL:
      return x == v;
    case SimplePredOp::NOT_EQUAL:
      return !std::isnan(x) && x != v;  // missing is never "not equal"
  }
  return false;
}

Bytes eval_simple(const PredSimple& p, const ValueStore& store, int n) {
  const std::vector<float> x = read_column0(store.get(p.column), n);
  // Comparison happens in float precision: an INT64 literal 16777217 becomes 16777216 and equals a
  // row holding 16777216.
  const float v = literal_as_float(p.value);
  Bytes out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = simple_test(p.op, x[i], v) ? 1 : 0;
  return out;
}

Bytes eval_set(const PredSet& p, const ValueStore& store, int n) {
  const std::vector<float> x = read_column0(store.get(p.column), n);
  // +0 and -0 hash alike (std::hash<float> maps both to one bucket) and compare equal; a NaN
  // member is stored but never matches.
  std::unordered_set<float> members;
  members.reserve(p.values.size());
  for (const ScalarVal& value : p.values) members.insert(literal_as_float(value));
  const bool want_found = p.op == SetPredOp::IN;
  Bytes out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const bool found = !std::isnan(x[i]) && members.count(x[i]) > 0;
    // A missing row counts as not found, so it gives 0 for IN and 1 for the negated operator.
    out[i] = found == want_found ? 1 : 0;
  }
  return out;
}

// Combines c into r in place; c must be at least as long as r. SURROGATE fills only rows still 0:
// {1,0,0} with {0,1,0} gives {1,1,0}.
void fold(CompoundPredOp op, Bytes& r, const Bytes& c) {
  switch (op) {
    case CompoundPredOp::AND:
      for (size_t i = 0; i < r.size(); ++i) r[i] = r[i] & c[i];
      break;
    case CompoundPredOp::OR:
      for (size_t i = 0; i < r.size(); ++i) r[i] = r[i] | c[i];
      break;
    case CompoundPredOp::XOR:
      for (size_t i = 0; i < r.size(); ++i) r[i] = r[i] ^ c[i];
      break;
    case CompoundPredOp::SURROGATE:
      for (size_t i = 0; i < r.size(); ++i)
        if (r[i] == 0) r[i] = c[i];
      break;
  }
}

PredResult eval_compound(const PredCompound& p, const ValueStore& store, int n) {
  // Without children the result is 0 in every row, whatever the operator, AND included.
  if (p.children.empty()) return Bytes(static_cast<size_t>(n), 0);
  PredResult first = eval_pred(*p.children.front(), store, n);
  if (first.index() != 0) return first;
  Bytes result = std::get<0>(std::move(first));
  // Children fold from left to right, so XOR over three true children gives 1. No child is skipped
  // once the rows are decided, so a failure in a later one still surfaces.
  for (size_t k = 1; k < p.children.size(); ++k) {
    PredResult child = eval_pred(*p.children[k], store, n);
    if (child.index() != 0) return child;
    fold(p.op, result, std::get<0>(child));
  }
  return result;
}

}  // namespace

PredResult eval_pred(const Pred& pred, const ValueStore& store, int n) {
  // A named local, so it lives until the visit below and the recursion inside it have returned.
  const EvalLevel level(predicate_levels());
  if (!level.within_bounds())
    return Status(ErrorCode::INVALID_ARGUMENT, level.refusal("predicate"));
  // Must precede the casts to size_t, which would turn a negative n into a huge length.
  if (n < 0) n = 0;
  return std::visit(
      [&](const auto& node) -> PredResult {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, PredTrue>) {
          return Bytes(static_cast<size_t>(n), 1);
        } else if constexpr (std::is_same_v<Node, PredFalse>) {
          return Bytes(static_cast<size_t>(n), 0);
        } else if constexpr (std::is_same_v<Node, PredSimple>) {
          return eval_simple(node, store, n);
        } else if constexpr (std::is_same_v<Node, PredSet>) {
          return eval_set(node, store, n);
        } else {
          return eval_compound(node, store, n);
        }
      },
      pred.node);
}

}  // namespace zyvo::rt::impl
