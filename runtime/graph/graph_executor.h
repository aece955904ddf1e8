// GraphExecutor: the executable model a load builds: a node list run over a batch of rows in row
// blocks of a size the model fixes (row_blocks.h), on the calling thread or taken in turn by the
// model's pool, or over the whole batch at once where an output does not follow the rows. Filled
// once by the loader, then immutable; every prediction operation is const and may run on many
// threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/core/output_placement.h"
#include "runtime/core/tensor.h"
#include "runtime/graph/graph_node.h"
#include "runtime/graph/model_base.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// The executor's own descriptor of one declared output.
struct OutputSpec {
  std::string name;
  int width = 1;  // product of the declared dimensions after the first; 1 when fewer than two or 0
};

// Where a run's rows stand for the judgements of what it makes (ValueStore::divisible and
// block_budget).
struct RunRows {
  bool divisible = false;
  uint64_t block_budget = kBlockBudget;
};

class GraphExecutor : public ModelBase {
 public:
  std::vector<std::string> input_names;  // declared inputs, in file order
  // The width each declared input's shape fixes, beside input_names (-1, or a list shorter than
  // input_names: none), filled by the loader. The row laws take each input to be that wide, so
  // a request whose input is not (a width the server refuses, or the single-tensor form's one
  // column) runs whole.
  std::vector<int64_t> input_widths;
  std::vector<OutputSpec> outputs;  // declared outputs, in file order
  int total_width = 1;              // sum of the outputs' widths; 1 when that sum is 0
  std::vector<std::unique_ptr<GraphNode>> nodes;  // execution order; never null
  ConstantMap constants;
  UserFunctionMap functions;
  std::unique_ptr<ThreadPool> pool;  // may be null
  int min_rows_per_worker = 64;      // blocks go to the pool only when rows >= workers * this
  // What sizes the blocks (block_rows) and what a block's values may take: kBlockTarget,
  // kMaxBlockRows (or more, where a node wants longer blocks: GraphNode::wanted_block_rows) and
  // kBlockBudget unless a test or a benchmark sets others before predicting (a budget the model's
  // fixed values pass is refused at load only against kBlockBudget).
  uint64_t block_target = kBlockTarget;
  std::optional<int> max_block_rows;
  uint64_t block_budget = kBlockBudget;

  // The names the user functions' bodies read besides their parameters (filled by the loader):
  // an expression that calls a function reads them too.
  std::vector<std::string> function_columns;

  GraphExecutor() = default;
  // Destroys the pool first (joining its workers), then functions, constants, nodes in list order.
  ~GraphExecutor() override;

  using ModelBase::predict;
  using ModelBase::predict_serial;

  int num_inputs() const override { return static_cast<int>(input_names.size()); }
  int num_outputs() const override { return total_width; }

  // X: rows x num_inputs(), out: rows x total_width, row-major. In row blocks (on the pool when
  // large; predict_serial: on the calling thread) when every output has one row per row, each
  // block writing its own rows of out.
  void predict(const float* X, int rows, float* out) const override;
  void predict_serial(const float* X, int rows, float* out) const override;

  // Named path. Rows come from the first declared input (or the single tensor that supplies all
  // of them; for a model without declared inputs, which is fed every input under its own name,
  // the entry with the smallest name). Throws
  // std::runtime_error for missing, too short or too narrow inputs and for any node failure, and
  // the earliest rows' failure when blocks fail. The blocks' outputs are joined as each follows
  // the rows (output_rows): in place, stacked sparse, text padded to the request's widest row, or
  // a whole output once. A requested output whose law is not known keeps the run whole, on the
  // calling thread. Blocks that do not give what a law promised (a guard: correct laws never do)
  // are counted (whole_run_fallbacks), logged once per model, and the answer is that of one run
  // over all the rows.
  TensorMap predict_named(const TensorMap& inputs,
                          const std::vector<std::string>& names) const override;
  // Same as predict_named (it splits exactly like it).
  TensorMap predict_named_serial(const TensorMap& inputs,
                                 const std::vector<std::string>& names) const override;

  // How the declared output `name` follows the rows: a graph input has one row per row, a
  // constant is whole, a node's output follows as the node declares for what it reads
  // (GraphNode::output_law); nothing else is known. A name the model does not declare is
  // kUnknown.
  OutputRows output_rows(const std::string& name) const override;
  // Works out every declared output's law and the bytes per row the nodes fix, once the nodes,
  // inputs, outputs, constants and function columns are in place; the loader calls it before any
  // run, and a graph built otherwise settles on its first prediction. Later calls do nothing.
  // Throws std::runtime_error, and leaves the laws unsettled, when one row of what the nodes fix
  // passes the block budget: such a model could answer no request.
  void settle_output_rows();

  // The bytes per row the nodes' fixed widths take (GraphNode::fixed_row_bytes, summed over the
  // node list), worked out when the laws settle.
  uint64_t fixed_row_bytes() const;
  // The rows of a block: as many as the fixed widths let fill block_target, within
  // [1, max_block_rows] (unset: kMaxBlockRows, or what the nodes want where every value's width is
  // fixed by the model and those rows of all of them fit block_target); the same for every request
  // and pool.
  int block_rows() const;

  // How many blocked predictions, in this process, had an output whose blocks did not join as its
  // law says and were run again over all the rows (a guard: correct laws never get there).
  static uint64_t whole_run_fallbacks();

  // One graph run over rows [start, end) of `inputs`, its requested outputs written into `out`;
  // `places`: where the outputs may be made in the answer (OutputJoin::places), or null.
  void run_graph(const TensorMap& inputs, int start, int end, TensorMap& out,
                 const std::vector<std::string>& names, const RunRows& run_rows = {},
                 const std::vector<std::pair<std::string, PlacedRows>>* places = nullptr) const;
  // One graph run over rows [start, end) of the flat matrix X, writing those rows of `out`;
  // `request_rows` is the rows of the whole call.
  void predict_chunk(const float* X, float* out, int start, int end, int request_rows,
                     const RunRows& run_rows = {}) const;

 private:
  // The row count of a named prediction (see predict_named); 0 for an empty map.
  int named_row_count(const TensorMap& inputs) const;
  // The pool the blocks of `rows` rows go to, or null to run them on the calling thread.
  ThreadPool* pool_for(int rows) const;
  // What a run that cannot be cut, over `rows` rows, may make of what it knows only while it
  // runs: the block budget and what the nodes fix over its rows.
  uint64_t whole_run_budget(int rows) const;
  // The flat prediction: in row blocks on `on` (null: the calling thread) when every output
  // follows the rows, else in one run.
  void predict_flat(const float* X, int rows, float* out, ThreadPool* on) const;
  // A named prediction over all the rows in one run that cannot be cut.
  TensorMap run_whole(const TensorMap& inputs, int rows,
                      const std::vector<std::string>& names) const;
  // Runs the node list; `places` as run_graph takes them.
  void run_nodes(ValueStore& store, int n,
                 const std::vector<std::pair<std::string, PlacedRows>>* places = nullptr) const;
  // Every declared output's law, settled on first use.
  const std::unordered_map<std::string, OutputRows>& output_laws() const;
  void note_whole_run_fallback() const;
  // Whether every output of `names` (none: all) can be joined from row blocks.
  bool splits_exactly(const std::vector<std::string>& names) const;
  // The width the laws take declared input i to be, or -1 when they take none.
  int64_t law_width(size_t i) const;
  // Whether every declared input of `inputs` is as wide as the laws take it.
  bool widths_as_laws_take(const TensorMap& inputs) const;

  std::once_flag rows_settled_;
  std::unordered_map<std::string, OutputRows> rows_of_outputs_;
  uint64_t fixed_row_bytes_ = 0;
  int wanted_block_rows_ = 0;  // the most any node wants (GraphNode::wanted_block_rows)
  // What one row of the values the nodes make takes, where each one's width is fixed by the model
  // (nullopt: some width is known only while a block runs).
  std::optional<uint64_t> made_row_bytes_;
  // For each node, the declared outputs it is the last to write: the values it may make in place.
  std::vector<std::vector<std::string>> last_written_outputs_;
  std::vector<std::string> output_names_;  // every declared output's
  mutable std::atomic<bool> fallback_warned_{false};
};

}  // namespace zyvo::rt::impl
