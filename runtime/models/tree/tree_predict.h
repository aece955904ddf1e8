// The tree-ensemble prediction driver: fills a block of rows x n_outputs scores from a finished
// model, choosing the walk by row count, aggregation and model shape, then scales and
// post-transforms. Called by the tree-ensemble engine. Reads the model only and keeps its scratch
// per thread or per call: any number of threads may predict with one model at once.
#pragma once

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

class ValueStore;
class ThreadPool;

// X holds `rows` rows, row r starting at X + r * stride (stride <= 0: the model's n_features).
// Writes all rows x n_outputs cells of `out`, row-major. store: the graph run's values for
// complex predicates, or null. pool: the model's worker pool, or null; used only to spread the
// trees of a one-row sum of a large single-output ensemble (each tree's leaf value found on the
// pool, the values added in model order on the calling thread). Exceptions of the walks (a failing
// complex predicate) and allocation failures pass through; `out` is then partly written.
// The model must be valid (tree_validate.h) and prepared (tree_engine.h).
template <FloatOrDouble T>
void predict_impl(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                  const ValueStore* store, int stride, ThreadPool* pool);

// The strategies of predict_impl (choose_tree_strategy says which one a call takes); exposed so
// that tests and benchmarks can force each one against the general loop.
// Every strategy adds each output cell's contributions in tree order, so all give the general
// loop's bits; "sum or average" means an unweighted SUM or AVERAGE (the scale follows).
enum class TreeStrategy : uint8_t {
  GENERAL_LOOP,         // any aggregation, weights, groups and leaf widths
  TREE_PARALLEL_SUM,    // one row, single-output sum, >= 200 trees, a pool of >= 2 workers
  FOREST_ONE_ROW,       // one row of a sum or average, no NaN, a flattened forest
  ONE_ROW_LOOP,         // one row of a sum or average, tree by tree (compact records side by side)
  DIRECT_PER_TREE,      // single-output sum over several rows, accumulating into `out`
  SINGLE_OUTPUT_BLOCK,  // single-output sum or average of a blockable ensemble, blocked
  GROUPED_BLOCK,        // sum or average of a blockable ensemble, blocked, by column or vector
};

// A simple ensemble: every tree has one value per leaf and no complex predicate, and either every
// tree is LE-only or every tree is LT-only (a model without trees included). *le receives the
// comparison mode: true when every tree is LE-only.
template <FloatOrDouble T>
bool is_simple_ensemble(const TreeEnsembleModel<T>& model, bool* le);

// A blockable ensemble: every tree compares with one operator (LESS_THAN throughout or
// LESS_OR_EQUAL throughout, each tree its own) and has no complex predicate; leaf widths any.
// The blocked walks serve its batches.
template <FloatOrDouble T>
bool is_blockable_ensemble(const TreeEnsembleModel<T>& model);

// Minimum tree count for the tree-parallel one-row sum.
inline constexpr int kTreeParallelMinTrees = 200;

// The strategy predict_impl takes for this call; has_nan is the result of its missing-value scan.
template <FloatOrDouble T>
TreeStrategy choose_tree_strategy(const TreeEnsembleModel<T>& model, int rows, bool has_nan,
                                  const ThreadPool* pool);

// predict_impl with the strategy forced (a strategy whose conditions do not hold for the model
// and call is the caller's error). For tests and benchmarks.
template <FloatOrDouble T>
void predict_with_strategy(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                           const ValueStore* store, int stride, ThreadPool* pool,
                           TreeStrategy strategy);

}  // namespace zyvo::rt::impl
