// Row blocks: a request whose values follow its rows runs in blocks of rows, each block's values
// held to one budget; these are the figures and the refusal of a block or of a row past it. The
// executor plans and runs the blocks; the text operators and the working-memory account judge
// what a block makes. Constants and an exception type; safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/core/exception_status.h"

namespace zyvo::rt::impl {

// The most the values of one block may take: what its nodes' fixed widths take over its rows
// and what it makes of widths known only while it runs (token matrices, n-grams, replaced
// strings). A block of one row past it refuses the request, naming the row.
inline constexpr uint64_t kBlockBudget = uint64_t{64} << 20;
// What the values a block's nodes fix per row aim at: a block that stays in the cache runs its
// nodes one after another on values the cache still holds.
inline constexpr uint64_t kBlockTarget = uint64_t{4} << 20;
// The most rows a block holds, however little its nodes fix per row: enough rows that a block's
// fixed costs (a graph run, each node's setup) stay small beside its rows, few enough that a
// pool shares a mid-size request's blocks among its workers.
inline constexpr int kMaxBlockRows = 1024;

// What one block's values (or one of them) take past the budget they are held to. The rows are
// those of the request; when the block is one row, the refusal names it. REQUEST_TOO_LARGE: the
// request's own size, never the server's.
class BlockPastBudget : public StatusError {
 public:
  // `subject` names what passed, with its operator ("zyvo.text/Tokenizer: the token matrix");
  // `bytes` is what it takes, or with `at_least` what it had taken when its making stopped.
  BlockPastBudget(const std::string& subject, int64_t first_row, int64_t rows, uint64_t bytes,
                  uint64_t budget, bool at_least = false)
      : StatusError(ErrorCode::REQUEST_TOO_LARGE,
                    refusal(subject, first_row, rows, bytes, budget, at_least)),
        rows_(rows) {}

  int64_t rows() const { return rows_; }

  // "<subject> of row R: N bytes, more than the block budget of M bytes" (rows R to S for more
  // than one row; "at least N" where the making stopped).
  static std::string refusal(const std::string& subject, int64_t first_row, int64_t rows,
                             uint64_t bytes, uint64_t budget, bool at_least);

 private:
  int64_t rows_;
};

// A block run on the pool met the server's budget short: the block gives way, its work undone,
// and its rows are run again on the thread that asked for the prediction, which may wait.
class BlockDeferred : public std::exception {
 public:
  const char* what() const noexcept override { return "zyvo: row block deferred"; }
};

// A block on this thread whose answer can no longer be used: a block of earlier rows of its
// prediction has failed, and that failure is the prediction's. Thrown at the block's next charge
// (charge_current), so that its work stops as soon as the failure is known.
class BlockOvertaken : public std::exception {
 public:
  const char* what() const noexcept override { return "zyvo: row block overtaken by a failure"; }
};

// Within the scope, this thread runs the block that starts at the request's row `start`, and
// `failed_from` holds the earliest row at which a block of its prediction has failed.
class BlockStopScope {
 public:
  BlockStopScope(const std::atomic<int>* failed_from, int start) noexcept;
  ~BlockStopScope();
  BlockStopScope(const BlockStopScope&) = delete;
  BlockStopScope& operator=(const BlockStopScope&) = delete;

 private:
  const std::atomic<int>* previous_failed_from_;
  int previous_start_;
};

// Throws BlockOvertaken when the block this thread runs has been overtaken.
void stop_if_overtaken();

}  // namespace zyvo::rt::impl
