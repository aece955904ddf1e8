// Dynamic batching per model version: concurrent requests are queued, merged row-wise, predicted
// with one model call on the batcher's own worker thread and split back per request. The REST and
// gRPC inference paths find a batcher through BatcherRegistry and call submit from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo_server {

class ModelRegistry;
class PredictionWorkers;
struct ServerConfig;

// Invariants:
//  1. The worker thread is the only consumer of the queue; it holds the mutex only to wait and to
//     take a batch, never while predicting.
//  2. Every submitted request's completion is called exactly once: with its own rows of the
//     outputs, with an error status, or with INVALID_ARGUMENT "server shutting down".
//  3. A request is merged only with requests whose inputs have the same names, element types,
//     columns and (dense or inline) layouts, and whose inputs all have the request's row count,
//     at least 1; any other request is predicted on its own. So no tensor is read beyond its
//     storage. Of the requests of a flush, the largest group that can merge is merged, in queue
//     order.
//  7. A request's answer is the one it gets predicted alone: it holds the outputs it named
//     (all of them when it named none), whatever the others of its batch named, and each output
//     is cut per request as the model says it follows the rows (a whole output is handed to
//     every request as it is, a token matrix is cut back to the request's own longest row, a
//     sparse output of one row per row into the cells of the request's rows). The laws hold for
//     inputs of the widths the model declares, which the inference path checks before a request
//     is queued. Requests are not merged when an output they ask for has a law that no cut
//     follows (not known, or text whose padding cannot be told from its cells); a merged
//     prediction whose outputs still cannot be cut (a short result, arrays that do not hold their
//     rows) is predicted request by request instead.
//  4. No exception leaves the worker thread: a failure while merging, predicting or splitting
//     becomes the error status of the requests concerned.
//  5. A request's failure is its own: when a merged prediction fails, each of its requests is
//     predicted alone and only one that fails alone gets an error. A failed allocation, which is
//     no one request's doing, goes to every request of the merged call instead.
//  6. The worker is woken only when it has something to do: by the first request of an empty
//     queue, by the request that fills a batch, and by the destructor.
class Batcher {
 public:
  using PredictFn = std::function<zyvo::rt::StatusOr<zyvo::rt::TensorMap>(
      const zyvo::rt::TensorMap& inputs, const std::vector<std::string>& output_names)>;

  // How a named output follows the rows of a prediction (zyvo::rt::Model::output_rows).
  using RowsFn = std::function<zyvo::rt::OutputRows(const std::string& name)>;

  using Result = zyvo::rt::StatusOr<zyvo::rt::TensorMap>;
  // Receives a request's result on the worker thread. It should be quick (it delays the next
  // batch), and what it throws is dropped.
  using Completion = std::function<void(Result result)>;

  struct PendingRequest {
    zyvo::rt::TensorMap inputs;
    std::vector<std::string> output_names;  // empty: every output
    int rows = 1;  // rows of the first input in map order; 1 without inputs
    Completion done;
    bool answered = false;  // set when `done` has been called; later results are ignored
    // Whether the caller holds what `inputs` bring from the server's budget (CallerHoldsScope):
    // a prediction of this request alone does not take it again.
    bool inputs_held = false;
    // What the caller holds for the request beside its inputs (CallerHoldsScope).
    uint64_t held_beside = 0;
  };

  // Serves `model` (shared with the repository). `model_name` (without version) labels the flush
  // metrics. `max_batch_size` requests at most per flush; once a request is waiting the worker
  // waits up to `batch_timeout` for more. `answerers` (may be null; must outlive the batcher)
  // hand the requests of a merged batch their results, so that the worker can go on to the next
  // batch meanwhile; without them the worker does it. Throws std::system_error when the thread
  // cannot start.
  Batcher(std::shared_ptr<zyvo::rt::Model> model, std::string model_name, int max_batch_size,
          std::chrono::milliseconds batch_timeout, PredictionWorkers* answerers = nullptr);
  // The same over any prediction function with the contract of zyvo::rt::Model::predict
  // (callable from the worker thread; it may throw, which fails the batch), whose outputs follow
  // the rows as `output_rows` says (null: one row per input row, every output).
  Batcher(PredictFn predict, std::string model_name, int max_batch_size,
          std::chrono::milliseconds batch_timeout, PredictionWorkers* answerers = nullptr,
          RowsFn output_rows = nullptr);
  // Stops the worker: the batch being gathered is still predicted, every request queued after it
  // fails with INVALID_ARGUMENT "server shutting down".
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Queues one request; the future holds its outputs or the error that failed it: the outputs it
  // named (every output when it named none), as it would receive them alone. A merged batch's
  // prediction is asked once for the union of the names its requests named (all outputs when any
  // request named none), and each request is handed only its own names of it.
  std::future<zyvo::rt::StatusOr<zyvo::rt::TensorMap>> submit(
      zyvo::rt::TensorMap inputs, std::vector<std::string> output_names);
  // The same, with the result handed to `done` (called exactly once, on the worker thread, or on
  // this thread when the request cannot be queued for want of memory) instead of a future.
  // `inputs_held`: the caller holds what `inputs` bring from the server's budget until `done`;
  // `held_beside`: what it holds beside them (CallerHoldsScope).
  void submit(zyvo::rt::TensorMap inputs, std::vector<std::string> output_names, Completion done,
              bool inputs_held = false, uint64_t held_beside = 0);
  int pending() const;
  int max_batch_size() const { return max_batch_size_; }
  std::chrono::milliseconds batch_timeout() const { return batch_timeout_; }

  // Stacks `parts` row-wise (zyvo::rt::stack_rows, once the batcher's conditions hold). Every part
  // must be DENSE or SCALAR with the first part's element type and columns, hold its rows x cols
  // elements (STRING: exactly that many strings), and the rows must sum to at most 2^31 - 1;
  // otherwise std::invalid_argument is thrown.
  static zyvo::rt::Tensor concat_rows(const std::vector<const zyvo::rt::Tensor*>& parts);
  // Cuts `t` into consecutive slices of `row_counts` rows from row 0 (zyvo::rt::slice_rows, once
  // the batcher's conditions hold; a SPARSE_CSR `t` into SPARSE_CSR slices of the cells of their
  // rows). `t` must be DENSE or SCALAR holding its elements, or SPARSE_CSR with arrays that hold
  // its rows, and the counts non-negative with a sum of at most t.rows; otherwise
  // std::invalid_argument is thrown.
  static std::vector<zyvo::rt::Tensor> split_rows(const zyvo::rt::Tensor& t,
                                                  const std::vector<int>& row_counts);

 private:
  void worker_loop();
  // Predicts one batch and fulfils every request of it.
  void flush(std::vector<PendingRequest>& batch) noexcept;
  // Predicts the requests `members` of `batch` merged into one call and fulfils each of them.
  // When the merged call fails, each is predicted alone, unless memory ran out.
  void flush_merged(std::vector<PendingRequest>& batch,
                    const std::vector<size_t>& members) noexcept;
  // Whether a merged prediction asking for `names` (none: every output) can be cut per request
  // as its outputs' laws say.
  bool merges_by_law(const std::vector<std::string>& names) const;
  // The merged call itself: OK once every member has been fulfilled, else the failure, with no
  // member fulfilled. Throws what merging, predicting or splitting throws.
  zyvo::rt::Status predict_merged(std::vector<PendingRequest>& batch,
                                  const std::vector<size_t>& members);
  // Predicts one request on its own, as a batch of one, asking for the outputs it named; does
  // nothing for a request already answered.
  void flush_alone(PendingRequest& request) noexcept;
  // Fulfils request members[k] of `batch` with results[k]: on the answerers, in one job for each
  // of up to answerers_->size() consecutive runs of requests, else (or when a job cannot be
  // queued) on this thread.
  void hand_out(std::vector<PendingRequest>& batch, const std::vector<size_t>& members,
                std::vector<zyvo::rt::TensorMap>& results) noexcept;

  std::shared_ptr<zyvo::rt::Model> model_;  // null when built over a prediction function
  PredictFn predict_;
  RowsFn output_rows_;  // null: every output has one row per input row
  std::string model_name_;
  int max_batch_size_;
  std::chrono::milliseconds batch_timeout_;
  PredictionWorkers* answerers_;  // not owned; null: the worker fulfils every request itself
  mutable std::mutex mutex_;      // guards queue_ and stop_
  std::condition_variable cv_;
  std::deque<PendingRequest> queue_;
  bool stop_ = false;
  std::thread worker_;  // last: started once everything above exists
};

// One batcher per model version when batching is enabled and the model's effective maximum batch
// size is at least 2, and one set of answerers (a thread per core) that all of them share. Built
// once at start-up; get may then be called from any thread.
class BatcherRegistry {
 public:
  // Keeps no reference to `registry` or `config`; a null registry gives no batchers.
  BatcherRegistry(std::shared_ptr<ModelRegistry> registry, const ServerConfig& config);
  ~BatcherRegistry();
  BatcherRegistry(const BatcherRegistry&) = delete;
  BatcherRegistry& operator=(const BatcherRegistry&) = delete;

  // The batcher of exactly this model and version, or null when the request is to be predicted
  // without batching. An empty version selects the greatest version string, the one the model
  // repository picks. Valid as long as the registry lives.
  Batcher* get(const std::string& model_name, const std::string& version) const;

 private:
  // Started with the first batcher; destroyed after every batcher, which posts to it.
  std::unique_ptr<PredictionWorkers> answerers_;
  // Model name -> version -> batcher. Kept as two levels rather than one "name@version" key,
  // which would mix up models whose names or versions contain "@".
  std::unordered_map<std::string, std::map<std::string, std::unique_ptr<Batcher>>> batchers_;
};

}  // namespace zyvo_server
