// What a model file's load work is measured against: the bytes of the file that its nodes read
// (which set the work allowance of LoadLimits), and the charge for the runs of its verification
// and warm-up cases. Used by build_graph_executor and the case runs, on the loading thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "proto/zyvo.pb.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

class ThreadPool;

// The bytes of `model` that some node reads: the declared inputs and outputs, the schema, the
// nodes, the user functions, and each tensor entry that a node may read (by name, or by id from a
// body's tensor reference). Metadata, imports, sample inputs, the cases and the entries only the
// cases name are left out.
uint64_t load_work_bytes(const zyvo::ZYVOModel& model);

// A run of a case costs at least this many steps, whatever its rows: the graph's fixed work.
inline constexpr uint64_t kCaseRunSteps = 10'000;

// The steps a row of a case is charged before it runs: one for each 4 bytes its nodes read (a
// row reads each parameter at most about once), and at least 1.
uint64_t case_row_steps(uint64_t work_bytes);

// Charges the runs of the cases to the load's work allowance (LoadLimits::charge_work): before a
// case runs, all its runs at the estimate (kCaseRunSteps + rows x case_row_steps each); after its
// first run, what that run really took on the loading thread and the pool's workers (their CPU
// time, a nanosecond a step) beyond the estimate, for each of its runs. So a file whose cases
// would pass the allowance is refused before they run or after one run of one case.
class CaseWork {
 public:
  CaseWork(uint64_t row_steps, ThreadPool* pool) : row_steps_(row_steps), pool_(pool) {}

  // Runs `predict` `runs` times (at least once) for the case `what` ("warm-up case 0") whose
  // inputs are `inputs`, charging as above, and hands the first run's answer to `first_answer`
  // before any further run. Throws std::runtime_error "zyvo: <what>: needs ... steps of its
  // runs ..." past the allowance.
  void run(const std::string& what, const TensorMap& inputs, int runs,
           const std::function<TensorMap()>& predict,
           const std::function<void(const TensorMap&)>& first_answer) const;

 private:
  uint64_t row_steps_;
  ThreadPool* pool_;
};

}  // namespace zyvo::rt::impl
