// ValueStore: the named values one graph run (or one nested evaluation) reads and writes, with
// fallback to enclosing scopes and to the model's constants. A store belongs to the single thread
// that runs its graph and has no lock; parents and the constant map are only read through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

using ConstantMap = std::unordered_map<std::string, std::shared_ptr<const Tensor>>;

// Invariants:
//  1. A parent store outlives every child made from it; the constant map outlives every store
//     that points at it.
//  2. A child takes its parent's `constants`, so one chain sees a single constant map.
//  3. Constants are shared and never modified through a store.
class ValueStore {
 public:
  TensorMap values;                        // this scope's values; the only way to write one
  const ConstantMap* constants = nullptr;  // the model's constants; not owned, may be null
  const ValueStore* parent = nullptr;      // the enclosing scope; not owned, may be null
  // The rows of the whole request when this run computes one block of them, else 0. Bounds that
  // grow with the rows are checked against it, so that whether a request is refused does not
  // depend on how it is cut into blocks.
  int request_rows = 0;
  // The request's row that is this run's row 0 (a block's first row).
  int64_t first_row = 0;
  // Whether the executor may run this run's rows again in smaller blocks: a value of several rows
  // past the block budget then asks for that instead of refusing (judge_block_bytes).
  bool divisible = false;
  // What each value known only while the run goes (a token matrix, n-grams, replaced strings) may
  // take: the block budget, or for a run that cannot be cut, what its rows stand for.
  uint64_t block_budget = kBlockBudget;
  // The values the prediction answers with (its requested outputs), which bounds that grow with
  // the rows judge over the whole request; any other value only feeds the nodes after it and is
  // judged over this run's rows. Not owned; null: none.
  const std::vector<std::string>* answer_names = nullptr;

  ValueStore() = default;
  // An outermost store of a graph run (or a composite's inner graph).
  explicit ValueStore(const ConstantMap* constant_map) : constants(constant_map) {}
  // A nested scope: sees `enclosing`'s values and its constants. `enclosing` may be null.
  explicit ValueStore(const ValueStore* enclosing)
      : constants(enclosing ? enclosing->constants : nullptr),
        parent(enclosing),
        request_rows(enclosing ? enclosing->request_rows : 0),
        first_row(enclosing ? enclosing->first_row : 0),
        divisible(enclosing ? enclosing->divisible : false),
        block_budget(enclosing ? enclosing->block_budget : kBlockBudget),
        answer_names(enclosing ? enclosing->answer_names : nullptr) {}

  // The value of `name`: this store's values, then each ancestor's, nearest first, then the
  // constants. Throws std::runtime_error "zyvo: graph value '<name>' not found" on a miss. The
  // reference is valid while its holder lives and nobody replaces that value.
  const Tensor& get(const std::string& name) const;
  // True exactly when get(name) would succeed; never throws.
  bool has(const std::string& name) const noexcept;
  // get() without the throw: null on a miss.
  const Tensor* find(const std::string& name) const noexcept;

  // Copies where the rows of this run stand in the request (request_rows, first_row, divisible,
  // block_budget, answer_names) from `run`, for a store that computes the same rows (a
  // composite's inner graph).
  void take_rows_of(const ValueStore& run);

  // The rows a bound that grows with the rows judges the value `name` over: the request's when
  // the prediction answers with it (answer_names) and this run computes a block of the request,
  // else `run_rows`.
  int64_t judged_rows(const std::string& name, int64_t run_rows) const;
};

// Judges the `bytes` that a value named by `subject` ("zyvo.text/NGram: the n-grams") takes over
// the `rows` rows of the run of `store`, against its block budget: OK within it. Past it, a run
// of more than one row whose rows could run in smaller blocks throws BlockPastBudget, for the
// executor to run them so; otherwise the refusal, REQUEST_TOO_LARGE, names the row (or the rows of
// a run that cannot be cut). `at_least`: the value stopped being made at `bytes`.
Status judge_block_bytes(const ValueStore& store, int64_t rows, const std::string& subject,
                         uint64_t bytes, bool at_least = false);
// The refusal, REQUEST_TOO_LARGE, of row `row` of the run of `store` (the request's row
// store.first_row + row) whose own value named by `subject` takes `bytes`, past the block budget:
// what a run of that row alone gives. A value that knows each row's own figures refuses the
// earliest row past the budget so, rather than having its block cut down to it.
Status refuse_row(const ValueStore& store, int64_t row, const std::string& subject, uint64_t bytes,
                  bool at_least = false);

}  // namespace zyvo::rt::impl
