/*
 * Turns the evaluator's result into one byte per row, or its failure status into an exception; the
 * one-row form reuses the batched one.
 */
#include "runtime/models/tree/complex_predicate.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "runtime/expr/predicate_eval.h"

namespace zyvo::rt::impl {

std::vector<uint8_t> complex_predicate_rows(const Pred& pred, const ValueStore& store, int rows) {
  PredResult result = eval_pred(pred, store, rows);
  if (auto* failure = std::get_if<Status>(&result)) throw std::runtime_error(failure->message());
  std::vector<uint8_t> bytes = std::move(std::get<std::vector<uint8_t>>(result));
  // The walks index these bytes by row; never trust a short answer.
  if (bytes.size() < static_cast<size_t>(rows < 0 ? 0 : rows)) bytes.resize(rows, 0);
  return bytes;
}

bool complex_predicate_holds(const Pred& pred, const ValueStore& store) {
  // Index 0 exists even if the evaluator returns no bytes: the padding above supplies a 0, which
  // reads as false.
  return complex_predicate_rows(pred, store, 1)[0] != 0;
}

}  // namespace zyvo::rt::impl
