// The load's count of one run of a verification or warm-up case, made before the run: what each
// value of the run brings (its rows, its widths, its text), what each node's run costs for what it
// reads (GraphNode::run_work), and the scope that walks a node list as a run walks its store. A
// step is about a nanosecond of one core of a slow machine (runtime/loader/load_limits.h). Load
// time only, on the loading thread; pure functions over the caller's objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

class GraphNode;

// A node's run of one row block, whatever its rows: its store lookups and entries, its outputs'
// tensors, its dispatch.
inline constexpr uint64_t kNodeRunSteps = 2'000;
// A cell a node reads in a plain pass (a conversion, a copy, a scaling, a comparison).
inline constexpr uint64_t kCellSteps = 2;
// A byte a node makes: the process maps a large value afresh, a page fault each 4 KiB (about
// 13 µs on the machine of bench/README.md, "Load work: what a case row brings").
inline constexpr uint64_t kByteSteps = 3;
// A byte of text a node scans.
inline constexpr uint64_t kCharSteps = 2;
// A string a node makes (a token, a replaced text), besides its bytes: its construction, its
// list's growth, its copy into the tensor, its destruction (a short token takes 300 to 800 ns on a
// loaded machine).
inline constexpr uint64_t kStringSteps = 300;
// A string a node looks up as a whole (a token counted, a category found): its hash, its probe.
inline constexpr uint64_t kLookupSteps = 100;

// An exponential, a logarithm or a hyperbolic tangent of one value.
inline constexpr uint64_t kExpSteps = 30;
// A power of one value, at its weight on values it finds awkward (near the denormals).
inline constexpr uint64_t kPowerSteps = 100;
// A byte a regular expression scans, and one match it gives with its groups; a byte a search
// scans past the match it gives, for each 8 instructions of its program (about 2 to 4 ns a byte
// measured, whatever the program).
inline constexpr uint64_t kRegexCharSteps = 50;
inline constexpr uint64_t kRegexMatchSteps = 300;
inline constexpr uint64_t kRegexOverscanSteps = 8;

// What a value brings to a run.
struct ValueWork {
  int64_t rows = 0;
  int64_t cols = 0;           // cells a row (a token matrix: its widest row's)
  uint64_t chars = 0;         // the bytes of its strings, over all its rows
  uint64_t widest_chars = 0;  // the bytes of the strings of its row that holds the most
  bool text = false;          // its cells are strings

  uint64_t cells() const {
    return saturating_mul(static_cast<uint64_t>(rows > 0 ? rows : 0),
                          static_cast<uint64_t>(cols > 0 ? cols : 0));
  }
};

// What `tensor` brings: its shape, and the bytes of its strings.
ValueWork value_work(const Tensor& tensor);

// A value of `rows` rows and `cols` columns of numbers.
inline ValueWork numbers_work(int64_t rows, int64_t cols) { return ValueWork{rows, cols}; }

// What one node reads in a counted run.
struct WorkReads {
  int64_t rows = 0;               // of the run
  int64_t blocks = 1;             // the row blocks the run takes
  std::vector<ValueWork> inputs;  // one per input name, in order; a name nothing holds reads empty
  const ConstantMap* constants = nullptr;  // the model's
};

// What a node's run costs beyond reading each of its parameters once a row (which the loader
// counts by the bytes its file's nodes read), and what each of its outputs brings to the nodes
// after it: one per output name.
struct NodeWork {
  uint64_t steps = 0;
  std::vector<ValueWork> outputs;
};

// The steps of reading `value` cell by cell at `cell_steps` a cell, with its text.
uint64_t read_steps(const ValueWork& value, uint64_t cell_steps = kCellSteps);
// The steps of making `value`: its cells (a float, or a string's own place and allocation), their
// text, all of it in memory mapped afresh.
uint64_t make_steps(const ValueWork& value);

// The run of a node that reads each cell of its inputs about once at `cell_steps` a cell (and
// their text) and writes `n_outputs` outputs that follow them: each as many rows as the run, as
// wide as its inputs together and `fixed_cols` more (the widths its file fixes), with their text.
NodeWork follow_inputs(const WorkReads& reads, size_t n_outputs, uint64_t fixed_cols,
                       uint64_t cell_steps = kCellSteps);

// The run of a model body that reads its inputs once, spends `row_steps` more on each row and
// writes `n_outputs` outputs of `cols` numbers a row.
NodeWork scored_rows(const WorkReads& reads, size_t n_outputs, int64_t cols, uint64_t row_steps);

// The values of one counted run, as a run's store holds them: the graph inputs, each node's
// outputs, and behind them the model's constants.
class WorkScope {
 public:
  WorkScope(const ConstantMap* constants, int64_t rows, int64_t blocks)
      : constants_(constants), rows_(rows), blocks_(blocks) {}

  void set(const std::string& name, ValueWork value) { values_[name] = value; }
  // What a node reading `name` finds: this scope's value, else the constant's, else nothing.
  ValueWork get(const std::string& name) const;

  // Counts the run of `node` over this scope's rows: its run of each block and its work for what
  // it reads; its outputs take their place in the scope.
  uint64_t count(const GraphNode& node);
  // count() of each node in order, saturating.
  uint64_t count(const std::vector<std::unique_ptr<GraphNode>>& nodes);

 private:
  const ConstantMap* constants_;
  int64_t rows_;
  int64_t blocks_;
  std::unordered_map<std::string, ValueWork> values_;
};

}  // namespace zyvo::rt::impl
