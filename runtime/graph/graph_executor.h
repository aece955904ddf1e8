// GraphExecutor: the executable model a load builds: a node list run over a batch of rows on the
// calling thread, or over row chunks on the model's pool. Filled once by the loader, then
// immutable; every prediction operation is const and may run on many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/graph/graph_node.h"
#include "runtime/graph/model_base.h"
#include "runtime/graph/request_bounds.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// The executor's own descriptor of one declared output.
struct OutputSpec {
  std::string name;
  int width = 1;  // product of the declared dimensions after the first; 1 when fewer than two or 0
};

class GraphExecutor : public ModelBase {
 public:
  std::vector<std::string> input_names;  // declared inputs, in file order
  std::vector<OutputSpec> outputs;       // declared outputs, in file order
  int total_width = 1;                   // sum of the outputs' widths; 1 when that sum is 0
  std::vector<std::unique_ptr<GraphNode>> nodes;  // execution order; never null
  ConstantMap constants;
  UserFunctionMap functions;
  std::unique_ptr<ThreadPool> pool;  // may be null
  int min_rows_per_worker = 64;      // split only when rows >= workers * this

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

  // X: rows x num_inputs(), out: rows x total_width, row-major. Split over the pool when large
  // and every output has one row per row.
  void predict(const float* X, int rows, float* out) const override;
  void predict_serial(const float* X, int rows, float* out) const override;

  // Named path. Rows come from the first declared input (or the single tensor that supplies all
  // of them; for a model without declared inputs, which is fed every input under its own name,
  // the entry with the smallest name). Throws
  // std::runtime_error for missing, too short or too narrow inputs and for any node failure. A
  // split joins each output as it follows the rows (output_rows): stacked, stacked sparse, text
  // padded to the widest chunk, or a whole output once. A requested output whose law is not known
  // keeps the run whole, on the calling thread. Chunks that do not give what a law promised (a
  // guard: correct laws never do) are counted (whole_run_fallbacks), logged once per model, and
  // the answer is that of one run over all the rows.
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
  // Works out every declared output's law once the nodes, inputs, outputs, constants and
  // function columns are in place; the loader calls it before any run, and a graph built
  // otherwise settles on its first prediction. Later calls do nothing.
  void settle_output_rows();

  // The bytes per row the nodes' fixed widths take (GraphNode::fixed_row_bytes, summed over the
  // node list), worked out when the laws settle.
  uint64_t fixed_row_bytes() const;
  // The rows of `inputs` x fixed_row_bytes.
  uint64_t fixed_bytes_of(const TensorMap& inputs) const override;

  // How many split predictions, in this process, had an output whose chunks did not join as its
  // law says and were run again over all the rows (a guard: correct laws never get there).
  static uint64_t whole_run_fallbacks();

  // One graph run over rows [start, end) of `inputs`, its requested outputs written into `out`.
  // `bounds`: for a run over one chunk of the request, where it leaves the bounds only the whole
  // request decides (request_bounds.h); null for a run that covers the request.
  void run_graph(const TensorMap& inputs, int start, int end, TensorMap& out,
                 const std::vector<std::string>& names,
                 std::vector<RequestBound>* bounds = nullptr) const;
  // One graph run over rows [start, end) of the flat matrix X, writing those rows of `out`;
  // `request_rows` is the rows of the whole call.
  void predict_chunk(const float* X, float* out, int start, int end, int request_rows) const;

 private:
  // The row count of a named prediction (see predict_named); 0 for an empty map.
  int named_row_count(const TensorMap& inputs) const;
  // Workers to split `rows` over, or 0 to run on the calling thread.
  int split_workers(int rows) const;
  void run_nodes(ValueStore& store, int n) const;
  // Every declared output's law, settled on first use.
  const std::unordered_map<std::string, OutputRows>& output_laws() const;
  void note_whole_run_fallback(const std::string& name) const;
  // Whether every output of `names` (none: all) can be joined from row chunks.
  bool splits_exactly(const std::vector<std::string>& names) const;

  std::once_flag rows_settled_;
  std::unordered_map<std::string, OutputRows> rows_of_outputs_;
  uint64_t fixed_row_bytes_ = 0;
  mutable std::atomic<bool> fallback_warned_{false};
};

}  // namespace zyvo::rt::impl
