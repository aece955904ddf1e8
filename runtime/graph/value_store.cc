/*
 * Resolves the named values of a graph run through a chain of nested scopes, and decides what
 * happens when a value outgrows the run's memory budget. The lookups `has` and `get` both rest on
 * `find`, so they agree on what exists. The row fields copied between stores feed the budget
 * functions, which turn a run's local rows into the request's rows when they report.
 */
#include "runtime/graph/value_store.h"

#include <algorithm>
#include <stdexcept>

namespace zyvo::rt::impl {

const Tensor* ValueStore::find(const std::string& name) const noexcept {
  // Trails the loop by one step, so that after a full miss it holds the last scope before the null
  // parent. Only that scope's `constants` is consulted, and only after every scope's values, so a
  // run value hides a constant of the same name.
  const ValueStore* outermost = this;
  for (const ValueStore* scope = this; scope != nullptr; scope = scope->parent) {
    auto it = scope->values.find(name);
    if (it != scope->values.end()) return &it->second;
    outermost = scope;
  }
  if (outermost->constants == nullptr) return nullptr;
  auto it = outermost->constants->find(name);
  if (it == outermost->constants->end()) return nullptr;
  return it->second.get();
}

bool ValueStore::has(const std::string& name) const noexcept { return find(name) != nullptr; }

const Tensor& ValueStore::get(const std::string& name) const {
  const Tensor* value = find(name);
  if (value == nullptr) throw std::runtime_error("zyvo: graph value '" + name + "' not found");
  return *value;
}

void ValueStore::take_rows_of(const ValueStore& run) {
  request_rows = run.request_rows;
  first_row = run.first_row;
  divisible = run.divisible;
  block_budget = run.block_budget;
  answer_names = run.answer_names;
}

int64_t ValueStore::judged_rows(const std::string& name, int64_t run_rows) const {
  const bool answered =
      answer_names != nullptr &&
      std::find(answer_names->begin(), answer_names->end(), name) != answer_names->end();
  // With request_rows 1000 and a block of 100 rows, an answered name gives 1000 and any other name
  // 100. Outside a block request_rows is 0, so the max leaves run_rows.
  return answered ? std::max<int64_t>(run_rows, request_rows) : run_rows;
}

Status judge_block_bytes(const ValueStore& store, int64_t rows, const std::string& subject,
                         uint64_t bytes, bool at_least) {
  // The budget is inclusive: a value of exactly block_budget bytes passes.
  if (bytes <= store.block_budget) return Status();
  // A single row can't be cut further, so it falls through to the returned status even in a
  // divisible run. Callers must therefore expect both an exception and an error status.
  if (store.divisible && rows > 1) {
    throw BlockPastBudget(subject, store.first_row, rows, bytes, store.block_budget, at_least);
  }
  return Status(ErrorCode::REQUEST_TOO_LARGE,
                BlockPastBudget::refusal(subject, store.first_row, rows, bytes, store.block_budget,
                                         at_least));
}

Status refuse_row(const ValueStore& store, int64_t row, const std::string& subject, uint64_t bytes,
                  bool at_least) {
  // Makes no comparison itself; the caller has already found the row past the budget. With
  // first_row 200, row 3 is reported as row 203 with a row count of 1.
  return Status(ErrorCode::REQUEST_TOO_LARGE,
                BlockPastBudget::refusal(subject, store.first_row + row, 1, bytes,
                                         store.block_budget, at_least));
}

}  // namespace zyvo::rt::impl
