// Bounds that keep a model file from making a load allocate far beyond the file's own size or
// recurse without end or compute for long. build_graph_executor opens one LoadLimits per load on
// the loading thread; the value and node conversions of that thread consult it. Thread-confined:
// one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace zyvo::rt::impl {

// Steps of load work (precomputed tables, and the runs of verification and warm-up cases) one
// load may do: kLoadWorkStepsPerMiB for each MiB of the file that its nodes read, and at least
// kLoadWorkSteps. A step is about a nanosecond of one core on the machines this runs on, so a
// file under 1 MiB buys no more than about 30 s, and a larger one about 30 s for each MiB its
// nodes read (an LOF over 100,000 x 10 doubles, 8 MB, takes about 30 s of one core). Bytes no
// node reads (metadata, doc strings, case data) buy nothing.
inline constexpr uint64_t kLoadWorkSteps = 30'000'000'000;
inline constexpr uint64_t kLoadWorkStepsPerMiB = 30'000'000'000;

// Deepest chain of nested nodes (composites inside composites) a model file may build.
inline constexpr int kMaxNodeNesting = 256;

// While alive, the current limits of its thread; scopes nest and restore the outer one. Without
// any scope the limits of an empty file apply (1 MiB, kLoadWorkSteps), each charge on its own.
// The work allowance is counted in one-core steps even where the work runs on the model's pool.
class LoadLimits {
 public:
  // `work_bytes`: the bytes of the file that its nodes read (load_work_bytes), which set the work
  // allowance; without it, the whole file.
  explicit LoadLimits(uint64_t file_size);
  LoadLimits(uint64_t file_size, uint64_t work_bytes);
  ~LoadLimits();
  LoadLimits(const LoadLimits&) = delete;
  LoadLimits& operator=(const LoadLimits&) = delete;

  // 16 x the file's size + 1 MiB: the most one tensor may occupy, and the most memory the file
  // does not carry itself (padding of short value lists) that the whole load may add.
  uint64_t byte_limit() const { return state_.byte_limit; }

  // Refuses negative or oversized dimensions and more than 2^31 - 1 elements, for a tensor whose
  // memory does not follow its shape (a sparse one). Throws std::runtime_error naming `what`.
  static void admit_shape(const std::string& what, int64_t rows, int64_t cols);
  // Checks a tensor of rows x cols elements of elem_bytes each, of which `carried` come from the
  // file, before it is allocated: refuses negative or oversized dimensions, more than 2^31 - 1
  // elements, more than byte_limit() bytes, and padding beyond what is left of the load's
  // allowance. `what` names the tensor in the message. Throws std::runtime_error.
  static void admit_tensor(const std::string& what, int64_t rows, int64_t cols, size_t elem_bytes,
                           uint64_t carried);
  // Charges `bytes` of memory the file does not carry against the allowance of the load.
  static void charge_padding(const std::string& what, uint64_t bytes);
  // What is left of that allowance.
  static uint64_t padding_left();

  // The budget for the dense forms of the model's sparse tensors (those a node or a load-time
  // check reads cell by cell): byte_limit() + 256 MiB for all of them together, whatever their
  // density. Also the most one row of an output whose width the file alone fixes may take.
  static uint64_t dense_form_budget();
  // Charges the dense single-precision form of a rows x cols sparse tensor (4 bytes a cell)
  // against what is left of that budget before it is made; one that fits what is left exactly is
  // admitted. A `source` (the message the tensor comes from) already charged by this load is not
  // charged again. Throws std::runtime_error naming `what`, its dense size and the budget.
  static void charge_dense_form(const std::string& what, int64_t rows, int64_t cols,
                                const void* source = nullptr);
  // What is left of that budget.
  static uint64_t dense_left();

  // The steps of load work (tables whose work grows faster than their input, such as neighbour
  // tables over every pair of samples, and the runs of the file's cases) the whole load may do:
  // kLoadWorkStepsPerMiB for each MiB its nodes read (in proportion, not whole MiB), at least
  // kLoadWorkSteps.
  uint64_t work_limit() const { return state_.work_limit; }
  // Charges `steps` of load work against the load's work allowance before they run; with
  // `at_least`, `steps` is what was counted when work that counts itself as it runs stopped.
  // `work` names the work in the message ("steps of " + work).
  static void charge_work(const std::string& what, uint64_t steps, bool at_least = false,
                          const std::string& work = "precomputation");
  // What is left of the load's work allowance.
  static uint64_t work_left();
  // The steps charged to the last load whose limits ended on this thread (0 before any): what a
  // load counted, for measurements and tests; for a refused load, what it charged before the
  // charge that refused it.
  static uint64_t last_work_charged();

 private:
  friend class NestingGuard;
  struct State {
    uint64_t file_size;
    uint64_t work_bytes;
    uint64_t byte_limit;
    uint64_t padding_left;
    uint64_t work_limit;
    uint64_t work_left;
    uint64_t dense_budget;
    uint64_t dense_left;
    std::unordered_set<const void*> dense_sources;  // messages whose dense form is charged
    int nesting;
    bool cumulative;  // false for the fallback state outside any load
  };
  static State& current();
  static State state_for(uint64_t file_size, uint64_t work_bytes, bool cumulative);

  State state_;
  LoadLimits* outer_;
};

// Counts one level of node nesting for as long as it lives; the level past kMaxNodeNesting
// throws std::runtime_error naming the node instead of recursing further.
class NestingGuard {
 public:
  explicit NestingGuard(const std::string& node_name);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int* depth_;
};

}  // namespace zyvo::rt::impl
