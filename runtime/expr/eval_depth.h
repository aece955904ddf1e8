// Depth bounds of expression and predicate evaluation, which recurse once per level of a tree.
// Internal to expression and predicate evaluation; the level counters are per thread, so each
// evaluating thread is bounded on its own and no lock is taken.
#pragma once

#include <cstdint>
#include <string>

namespace zyvo::rt::impl {

// The deepest tree (root = level 1) that evaluation descends into. A deeper tree, which only a
// hand-built or unbounded conversion can produce, fails with a message instead of exhausting the
// stack. A user function's body is a tree of its own.
inline constexpr int kMaxTreeDepth = 256;
// The most tree levels open at once on one thread, counted across user-function calls: bodies
// that are deep themselves and call each other deeply would otherwise multiply both bounds into a
// stack no thread has (each level costs up to a few KiB in an instrumented build).
inline constexpr int kMaxEvaluationDepth = 1024;

struct EvalLevels {
  int tree = 0;            // levels of the tree being evaluated
  int total = 0;           // levels of every tree being evaluated on the thread
  int64_t user_calls = 0;  // user-function calls since the outermost tree began
};

// The calling thread's counters.
EvalLevels& expression_levels() noexcept;
EvalLevels& predicate_levels() noexcept;

// Counts one level for as long as it lives.
class EvalLevel {
 public:
  explicit EvalLevel(EvalLevels& levels) noexcept : levels_(levels) {
    ++levels_.tree;
    ++levels_.total;
  }
  ~EvalLevel() {
    --levels_.tree;
    --levels_.total;
  }
  EvalLevel(const EvalLevel&) = delete;
  EvalLevel& operator=(const EvalLevel&) = delete;

  bool within_bounds() const noexcept {
    return levels_.tree <= kMaxTreeDepth && levels_.total <= kMaxEvaluationDepth;
  }
  // Why this level is refused; `what` names the kind of tree ("expression", "predicate").
  std::string refusal(const char* what) const {
    if (levels_.tree > kMaxTreeDepth)
      return std::string(what) + " nested deeper than " + std::to_string(kMaxTreeDepth) + " levels";
    return std::string(what) + " evaluation nested deeper than " +
           std::to_string(kMaxEvaluationDepth) + " levels across user-function calls";
  }

 private:
  EvalLevels& levels_;
};

// Starts a new tree (a user function's body) at level 0; the enclosing tree's level comes back
// when it ends, also by an exception. The thread's total keeps counting.
class NewTree {
 public:
  explicit NewTree(EvalLevels& levels) noexcept : levels_(levels), saved_(levels.tree) {
    levels_.tree = 0;
  }
  ~NewTree() { levels_.tree = saved_; }
  NewTree(const NewTree&) = delete;
  NewTree& operator=(const NewTree&) = delete;

 private:
  EvalLevels& levels_;
  int saved_;
};

}  // namespace zyvo::rt::impl
