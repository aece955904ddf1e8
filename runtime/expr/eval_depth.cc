/*
 * Holds one set of nesting counters per thread for expressions and another for predicates.
 */
#include "runtime/expr/eval_depth.h"

namespace zyvo::rt::impl {

EvalLevels& expression_levels() noexcept {
  thread_local EvalLevels levels;
  return levels;
}

EvalLevels& predicate_levels() noexcept {
  thread_local EvalLevels levels;
  return levels;
}

}  // namespace zyvo::rt::impl
