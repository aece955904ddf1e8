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
// they run, in steps (load_limits.h), never in time. A row costs one step for each 4 bytes the
// nodes read (each node reads its parameters about once a row), and what the nodes whose rows do
// more than that count for a row (AnomalyDetectionNode::row_work: a local outlier factor's
// search of its reference rows, a kernel one-class SVM's kernel functions), with a row that holds
// a value such a node finds awkward counted as awkward throughout; the work that depends on the
// values the nodes meet (the powers of the pairs a local outlier factor's search does not skip)
// is charged as it runs, to what the allowance has left.
class CaseWork {
 public:
  // `work_bytes`: load_work_bytes of the file; `nodes`: the model's nodes, whose composites are
  // looked into. The nodes outlive the CaseWork and run no case but through it.
  CaseWork(uint64_t work_bytes, const std::vector<std::unique_ptr<GraphNode>>& nodes);

  // The steps one row of a case is counted before it runs, awkward values aside.
  uint64_t row_steps() const { return row_steps_; }

  // Counts the `runs` runs (at least one) of the case `what` ("warm-up case 0") whose inputs are
  // `inputs`, then runs `predict` that many times, handing the first run's answer to
  // `first_answer` before any further run. Throws std::runtime_error "zyvo: <what>: needs ...
  // steps of its runs ..." when the count passes what is left of the allowance, before any run,
  // and when the work charged as the runs go passes it, as soon as it does.
  void run(const std::string& what, const TensorMap& inputs, int runs,
           const std::function<TensorMap()>& predict,
           const std::function<void(const TensorMap&)>& first_answer) const;

 private:
  // A node whose rows cost more than its bytes say, with what it counts for a row.
  struct CountedNode {
    AnomalyDetectionNode* node;
    AnomalyDetectionNode::RowWork work;
  };
  uint64_t row_steps_ = 0;
  std::vector<CountedNode> counted_;
};

}  // namespace zyvo::rt::impl
