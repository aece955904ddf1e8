// What a model file's load work is measured against: the bytes of the file that its nodes read
// (which set the work allowance of LoadLimits), and the count of the runs of its verification and
// warm-up cases, made before they run. Used by build_graph_executor and the case runs, on the
// loading thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/core/tensor.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/models/anomaly/anomaly_node.h"

namespace zyvo::rt::impl {

// The bytes of `model` that some node reads: the declared inputs and outputs, the schema, the
// nodes, the user functions, and each tensor entry that a node may read (by name, or by id from a
// body's tensor reference). Metadata, imports, sample inputs, the cases and the entries only the
// cases name are left out.
uint64_t load_work_bytes(const zyvo::ZYVOModel& model);

// A run of a case costs at least this many steps, whatever its rows: the graph's fixed work.
inline constexpr uint64_t kCaseRunSteps = 10'000;

// Counts the runs of the cases against the load's work allowance (LoadLimits::charge_work) before
// they run, in steps (load_limits.h), never in time. A run costs kCaseRunSteps, one step a row for
// each 4 bytes the nodes read (each node reads its parameters about once a row), and what its
// nodes do with what its rows bring, node by node as the run will take them (GraphNode::run_work):
// each value's widths and text, each node's work a row (an SVM's kernels and class pairs, a
// network's layers, a tokenizer's text, a vectorizer's width, an expression's nodes and
// user-function calls), its run of each row block, and the answer's cells. A row that holds a
// value a detector finds awkward is counted as awkward throughout; the work that depends on the
// values the nodes meet (the powers of the pairs a local outlier factor's search does not skip)
// is charged as it runs, to what the allowance has left.
class CaseWork {
 public:
  // `work_bytes`: load_work_bytes of the file; `model`: the built executor, whose nodes (with the
  // children of composites), constants, user functions, outputs and row blocks the counts follow.
  // The model outlives the CaseWork and runs no case but through it.
  CaseWork(uint64_t work_bytes, const GraphExecutor& model);

  // The steps each row is counted for the parameters its nodes read: one for each 4 bytes.
  uint64_t row_steps() const { return row_steps_; }
  // The steps one run over `inputs` is counted before it runs, awkward values included.
  uint64_t run_steps(const TensorMap& inputs) const;

  // Counts the `runs` runs (at least one) of the case `what` ("warm-up case 0") whose inputs are
  // `inputs`, then runs `predict` that many times, handing the first run's answer to
  // `first_answer` before any further run. Throws std::runtime_error "zyvo: <what>: needs ...
  // steps of its runs ..." when the count passes what is left of the allowance, before any run,
  // and when the work charged as the runs go passes it, as soon as it does.
  void run(const std::string& what, const TensorMap& inputs, int runs,
           const std::function<TensorMap()>& predict,
           const std::function<void(const TensorMap&)>& first_answer) const;

 private:
  // What the nodes do with the rows of `inputs`, row_steps and awkward rows aside.
  uint64_t node_steps(const TensorMap& inputs, int64_t rows) const;
  // What the rows of `inputs` that hold awkward values add.
  uint64_t awkward_steps(const TensorMap& inputs, int64_t rows) const;
  // A run of `rows` rows whose nodes take `nodes` steps and awkward rows `awkward`.
  uint64_t one_run(int64_t rows, uint64_t nodes, uint64_t awkward) const;

  // A detector whose rows cost more where they hold awkward values, or that charges as it runs.
  struct CountedNode {
    AnomalyDetectionNode* node;
    AnomalyDetectionNode::RowWork work;
  };
  const GraphExecutor& model_;
  uint64_t row_steps_ = 0;
  std::vector<CountedNode> counted_;
};

}  // namespace zyvo::rt::impl
