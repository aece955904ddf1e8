#include "server/serving/batcher.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "runtime/core/csr_check.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/merged_requests.h"
#include "server/serving/config.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/serving/prediction_workers.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::OutputRows;
using zyvo::rt::Status;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::TensorMap;
using zyvo::rt::impl::is_out_of_memory;
using zyvo::rt::impl::status_from_current_exception;
using Result = zyvo::rt::StatusOr<TensorMap>;

constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();

// Hands `result` to the request once; a request already answered keeps its first result.
void fulfil(Batcher::PendingRequest& request, Result&& result) noexcept {
  if (request.answered) return;
  request.answered = true;
  try {
    request.done(std::move(result));
  } catch (...) {
    // The completion answers its caller; what it throws has nowhere else to go.
  }
}

// A request's completion and its result, handed to an answerer together.
struct Handover {
  Batcher::Completion done;
  Result result;
};

void complete_all(std::vector<Handover>& run) noexcept {
  for (Handover& handover : run) {
    try {
      handover.done(std::move(handover.result));
    } catch (...) {
      // As in fulfil: the completion answers its caller.
    }
  }
}

void fulfil(Batcher::PendingRequest& request, const Status& failure) noexcept {
  try {
    fulfil(request, Result(failure));
  } catch (...) {  // copying the status ran out of memory
    fulfil(request, Status::out_of_memory());
  }
}

void fail(Batcher::PendingRequest& request, ErrorCode code, std::string_view message) noexcept {
  try {
    fulfil(request, Result(code, message));
  } catch (...) {  // building the status ran out of memory
    fulfil(request, Status::out_of_memory());
  }
}

// Whether `t` is DENSE or SCALAR and its storage holds all rows x cols of its elements (a STRING
// tensor: exactly that many strings, DENSE only). A view's owner vouches for the view's size.
bool holds_its_elements(const Tensor& t) {
  if (t.rows < 0 || t.cols < 0) return false;
  const uint64_t cells = static_cast<uint64_t>(t.rows) * static_cast<uint64_t>(t.cols);
  if (t.dtype == DataType::STRING) {
    return t.layout == TensorLayout::DENSE && t.str_data().size() == cells;
  }
  if (t.layout == TensorLayout::SCALAR) return t.rows == 1 && t.cols == 1;
  if (t.layout != TensorLayout::DENSE) return false;
  if (cells == 0) return true;
  if (t.extras && t.extras->external) return true;
  return t.store.data != nullptr && t.store.nbytes / Tensor::elem_size(t.dtype) >= cells;
}

// Whether `t` is SPARSE_CSR with arrays that hold its rows x cols (checked before any slice
// indexes through them).
bool sparse_with_its_rows(const Tensor& t) {
  if (t.layout != TensorLayout::SPARSE_CSR || !t.extras || !t.extras->csr || t.rows < 0 ||
      t.cols < 0 || t.dtype == DataType::STRING) {
    return false;
  }
  const Tensor::Csr& csr = *t.extras->csr;
  try {
    zyvo::rt::impl::check_csr_arrays(t.rows, t.cols, csr.values.size() / Tensor::elem_size(t.dtype),
                                     csr.indices, csr.indptr);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

// Rows [start, end) of a sparse tensor whose arrays hold its rows: the cells it stores there,
// in a SPARSE_CSR tensor of its own (what a prediction of those rows alone gives an output that
// makes each row's cells from that row).
Tensor sparse_rows(const Tensor& t, int start, int end) {
  const Tensor::Csr& csr = *t.extras->csr;
  const size_t elem = Tensor::elem_size(t.dtype);
  const int32_t first = csr.indptr[static_cast<size_t>(start)];
  const int32_t last = csr.indptr[static_cast<size_t>(end)];
  auto part = std::make_unique<Tensor::Csr>();
  part->default_value = csr.default_value;
  part->indices.assign(csr.indices.begin() + first, csr.indices.begin() + last);
  part->values.assign(csr.values.begin() + static_cast<ptrdiff_t>(first) * elem,
                      csr.values.begin() + static_cast<ptrdiff_t>(last) * elem);
  part->indptr.reserve(static_cast<size_t>(end - start) + 1);
  for (int r = start; r <= end; ++r)
    part->indptr.push_back(csr.indptr[static_cast<size_t>(r)] - first);
  Tensor slice;
  slice.dtype = t.dtype;
  slice.rows = end - start;
  slice.cols = t.cols;
  slice.layout = TensorLayout::SPARSE_CSR;
  slice.extras = std::make_unique<Tensor::Extras>();
  slice.extras->csr = std::move(part);
  return slice;
}

// A request can join a merged batch only when it has rows (a prediction of none answers
// nothing) and every input holds its elements and has the request's row count.
bool mergeable(const Batcher::PendingRequest& request) {
  if (request.rows < 1) return false;
  for (const auto& [name, t] : request.inputs) {
    if (t.rows != request.rows || !holds_its_elements(t)) return false;
  }
  return true;
}

// Same input names, and per name the same element type and columns.
bool same_inputs(const TensorMap& a, const TensorMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, t] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second.dtype != t.dtype || it->second.cols != t.cols) return false;
  }
  return true;
}

// Whether an output that follows the rows as `law` can be cut into the answers of requests with
// `total_rows` rows in all.
bool cuttable(OutputRows law, const Tensor& output, int64_t total_rows) {
  switch (law) {
    case OutputRows::kWhole:
      return true;
    case OutputRows::kPerRow:
      return output.rows == total_rows &&
             (holds_its_elements(output) || sparse_with_its_rows(output));
    case OutputRows::kTokenRows:
      return output.dtype == DataType::STRING && output.rows == total_rows &&
             holds_its_elements(output);
    case OutputRows::kPaddedRows:
    case OutputRows::kUnknown:
      break;
  }
  return false;
}

// Whether an output of law `law` can be cut per request at all: one row per row (a token matrix
// included) or the same whole value for every request.
bool cut_by_law(OutputRows law) {
  return law == OutputRows::kPerRow || law == OutputRows::kTokenRows || law == OutputRows::kWhole;
}

// A request's rows of a token matrix cut back to its own longest row, the width a prediction of
// those rows alone gives: the columns after every row's last token go.
Tensor own_width(Tensor rows) {
  const std::vector<std::string>& cells = rows.str_data();
  const size_t cols = static_cast<size_t>(rows.cols);
  size_t width = 0;
  for (size_t r = 0; r < static_cast<size_t>(rows.rows); ++r) {
    for (size_t c = cols; c > width; --c) {
      if (!cells[r * cols + c - 1].empty()) {
        width = c;
        break;
      }
    }
  }
  if (width == cols) return rows;
  std::vector<std::string> kept;
  kept.reserve(static_cast<size_t>(rows.rows) * width);
  for (size_t r = 0; r < static_cast<size_t>(rows.rows); ++r) {
    const auto row = rows.extras->strings.begin() + static_cast<ptrdiff_t>(r * cols);
    kept.insert(kept.end(), std::make_move_iterator(row),
                std::make_move_iterator(row + static_cast<ptrdiff_t>(width)));
  }
  return Tensor::from_strings(rows.rows, static_cast<int>(width), std::move(kept));
}

// The requests of `batch` to merge: of the groups whose requests can merge with each other, the
// one with the most requests (on a tie, the one whose first request is oldest), in queue order,
// as long as their rows add up to at most kMaxRows.
std::vector<size_t> largest_mergeable_group(const std::vector<Batcher::PendingRequest>& batch) {
  std::vector<std::vector<size_t>> groups;
  std::vector<int64_t> rows;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Batcher::PendingRequest& request = batch[i];
    if (!mergeable(request)) continue;
    size_t g = 0;
    while (g < groups.size() && !same_inputs(batch[groups[g].front()].inputs, request.inputs)) ++g;
    if (g == groups.size()) {
      groups.emplace_back();
      rows.push_back(0);
    }
    if (rows[g] + request.rows > kMaxRows) continue;
    groups[g].push_back(i);
    rows[g] += request.rows;
  }
  size_t best = 0;
  for (size_t g = 1; g < groups.size(); ++g) {
    if (groups[g].size() > groups[best].size()) best = g;
  }
  return groups.empty() ? std::vector<size_t>() : std::move(groups[best]);
}

bool declares_output(const zyvo::rt::Model& model, const std::string& name) {
  const auto& outputs = model.outputs();
  return std::any_of(outputs.begin(), outputs.end(),
                     [&name](const zyvo::rt::OutputSpec& spec) { return spec.name == name; });
}

// The union of the requested names in first-seen order, or empty (every output) when any request
// of the batch names none.
std::vector<std::string> union_of_output_names(const std::vector<Batcher::PendingRequest>& batch,
                                               const std::vector<size_t>& members) {
  std::vector<std::string> names;
  for (const size_t m : members) {
    const auto& wanted = batch[m].output_names;
    if (wanted.empty()) return {};
    for (const std::string& name : wanted) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// Whether `request` asked for the output `name`: by naming it, or by naming none.
bool names_output(const Batcher::PendingRequest& request, const std::string& name) {
  const auto& wanted = request.output_names;
  return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
}

}  // namespace

Batcher::Batcher(std::shared_ptr<zyvo::rt::Model> model, std::string model_name, int max_batch_size,
                 std::chrono::milliseconds batch_timeout, PredictionWorkers* answerers)
    : model_(std::move(model)),
      predict_([model = model_.get()](const TensorMap& inputs,
                                      const std::vector<std::string>& names) -> Result {
        if (model == nullptr) return Result(ErrorCode::RUNTIME_ERROR, "zyvo: model is not loaded");
        return model->predict(inputs, names);
      }),
      output_rows_([model = model_.get()](const std::string& name) {
        return model == nullptr ? OutputRows::kUnknown : model->output_rows(name);
      }),
      model_name_(std::move(model_name)),
      max_batch_size_(std::max(1, max_batch_size)),
      batch_timeout_(batch_timeout),
      answerers_(answerers) {
  worker_ = std::thread(&Batcher::worker_loop, this);
}

Batcher::Batcher(PredictFn predict, std::string model_name, int max_batch_size,
                 std::chrono::milliseconds batch_timeout, PredictionWorkers* answerers,
                 RowsFn output_rows)
    : predict_(std::move(predict)),
      output_rows_(std::move(output_rows)),
      model_name_(std::move(model_name)),
      max_batch_size_(std::max(1, max_batch_size)),
      batch_timeout_(batch_timeout),
      answerers_(answerers) {
  worker_ = std::thread(&Batcher::worker_loop, this);
}

Batcher::~Batcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::future<Result> Batcher::submit(TensorMap inputs, std::vector<std::string> output_names) {
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();
  submit(std::move(inputs), std::move(output_names),
         [promise](Result result) { promise->set_value(std::move(result)); });
  return future;
}

void Batcher::submit(TensorMap inputs, std::vector<std::string> output_names, Completion done,
                     bool inputs_held, uint64_t held_beside) {
  const int rows = inputs.empty() ? 1 : inputs.begin()->second.rows;
  PendingRequest request{
      std::move(inputs), std::move(output_names), rows, std::move(done), false, inputs_held,
      held_beside};
  bool wake = false;
  try {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
    // The worker waits for a first request, or for a full batch until its deadline: any other
    // arrival would wake it only to find its wait not over (invariant 6).
    wake = queue_.size() == 1 || queue_.size() == static_cast<size_t>(max_batch_size_);
  } catch (...) {
    fulfil(request, status_from_current_exception());
    return;
  }
  if (wake) cv_.notify_one();
}

int Batcher::pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(queue_.size());
}

void Batcher::worker_loop() {
  for (;;) {
    try {
      std::unique_lock lock(mutex_);
      for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        if (queue_.size() < static_cast<size_t>(max_batch_size_)) {
          // The deadline starts now, when a waiting request is first seen, not at its arrival.
          const auto deadline = std::chrono::steady_clock::now() + batch_timeout_;
          cv_.wait_until(lock, deadline, [this] {
            return stop_ || queue_.size() >= static_cast<size_t>(max_batch_size_);
          });
        }
        const size_t n = std::min(queue_.size(), static_cast<size_t>(max_batch_size_));
        std::vector<PendingRequest> batch;
        try {
          batch.reserve(n);
        } catch (...) {
          // No memory even to hold the batch: fail the oldest request, so the queue still moves.
          fulfil(queue_.front(), status_from_current_exception());
          queue_.pop_front();
          continue;
        }
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lock.unlock();
        flush(batch);
        batch.clear();
        lock.lock();
      }
      for (PendingRequest& request : queue_) {
        fail(request, ErrorCode::INVALID_ARGUMENT, "server shutting down");
      }
      queue_.clear();
      return;
    } catch (...) {
      // Only the queue's own lock or wait can fail here; start over rather than end the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void Batcher::flush(std::vector<PendingRequest>& batch) noexcept {
  // The requests merged into one prediction; every other request is predicted alone.
  std::vector<size_t> members;
  std::vector<bool> merged;
  try {
    members = largest_mergeable_group(batch);
    merged.assign(batch.size(), false);
    for (const size_t m : members) merged[m] = true;
  } catch (...) {
    for (PendingRequest& request : batch) fulfil(request, status_from_current_exception());
    return;
  }

  // Outputs whose law does not let a merged answer be cut per request (not known, or text whose
  // padding cannot be told from its cells) keep every request alone.
  try {
    if (members.size() >= 2 && !merges_by_law(union_of_output_names(batch, members))) {
      members.clear();
      merged.assign(batch.size(), false);
    }
  } catch (...) {
    for (PendingRequest& request : batch) fulfil(request, status_from_current_exception());
    return;
  }

  // Predictions run in batch order: the merged group where its first request stands.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (merged[i] && members.size() >= 2) {
      if (i == members.front()) flush_merged(batch, members);
      continue;
    }
    flush_alone(batch[i]);
  }
}

bool Batcher::merges_by_law(const std::vector<std::string>& names) const {
  if (!output_rows_) return true;
  if (names.empty()) {
    // Every output: the model's declared ones; over a bare prediction function the cut checks
    // them once they are known.
    if (model_ == nullptr) return true;
    for (const zyvo::rt::OutputSpec& spec : model_->outputs()) {
      if (!cut_by_law(output_rows_(spec.name))) return false;
    }
    return true;
  }
  for (const std::string& name : names) {
    if (model_ != nullptr && !declares_output(*model_, name)) continue;  // left out of answers
    if (!cut_by_law(output_rows_(name))) return false;
  }
  return true;
}

void Batcher::flush_merged(std::vector<PendingRequest>& batch,
                           const std::vector<size_t>& members) noexcept {
  Status failure;
  try {
    failure = predict_merged(batch, members);
  } catch (...) {
    failure = status_from_current_exception();
  }
  if (failure.ok()) return;
  if (is_out_of_memory(failure)) {
    // Not any one request's doing, and predicting each alone would only ask for more memory.
    for (const size_t m : members) fulfil(batch[m], failure);
    return;
  }
  // The merged rows may have failed because of one request's input (a bound on the merged size,
  // a bad value): each request is predicted alone, and only one that fails alone gets an error.
  for (const size_t m : members) flush_alone(batch[m]);
}

Status Batcher::predict_merged(std::vector<PendingRequest>& batch,
                               const std::vector<size_t>& members) {
  std::vector<int> row_counts;
  row_counts.reserve(members.size());
  int64_t total_rows = 0;
  for (const size_t m : members) {
    row_counts.push_back(batch[m].rows);
    total_rows += batch[m].rows;
  }

  TensorMap merged;
  std::vector<const Tensor*> parts(members.size());
  for (const auto& [name, first] : batch[members[0]].inputs) {
    for (size_t k = 0; k < members.size(); ++k) parts[k] = &batch[members[k]].inputs.at(name);
    merged[name] = concat_rows(parts);
  }
  const std::vector<std::string> names = union_of_output_names(batch, members);

  Metrics::instance()->record_batch_flush(model_name_, static_cast<int>(members.size()));
  // Each request's rows run in blocks of their own, judged by its own bytes.
  zyvo::rt::impl::MergedRequests requests;
  requests.rows = static_cast<int>(total_rows);
  for (int at = 0; const int count : row_counts) {
    requests.starts.push_back(at);
    at += count;
  }
  const zyvo::rt::impl::MergedRequestsScope merged_requests(std::move(requests));
  // The merged inputs are the prediction's own; what its requests hold stands beside them.
  uint64_t held = 0;
  for (const size_t m : members) {
    const PendingRequest& request = batch[m];
    held = zyvo::rt::impl::saturating_add(held, request.held_beside);
    if (request.inputs_held) {
      held = zyvo::rt::impl::saturating_add(held, zyvo::rt::impl::brought_bytes(request.inputs));
    }
  }
  const zyvo::rt::impl::CallerHoldsScope holds(false, held);
  Result predicted = predict_(merged, names);
  if (!predicted.ok()) return predicted.status();

  const TensorMap& outputs = predicted.value();
  std::vector<OutputRows> laws;
  laws.reserve(outputs.size());
  bool splittable = true;
  for (const auto& [name, output] : outputs) {
    laws.push_back(output_rows_ ? output_rows_(name) : OutputRows::kPerRow);
    splittable = splittable && cuttable(laws.back(), output, total_rows);
  }
  if (!splittable) {
    // Some output cannot be cut into what each request gets alone (no row per merged input row,
    // sparse, or a width that only its own rows decide), so each request is predicted on its
    // own.
    for (const size_t m : members) flush_alone(batch[m]);
    return Status();
  }

  // Each request receives only the outputs it named (every one when it named none): what it
  // would have received alone, whatever the others asked for.
  std::vector<TensorMap> per_request(members.size());
  size_t j = 0;
  for (const auto& [name, output] : outputs) {
    const OutputRows law = laws[j++];
    if (law == OutputRows::kWhole) {
      for (size_t k = 0; k < members.size(); ++k) {
        if (names_output(batch[members[k]], name)) per_request[k][name] = output;
      }
      continue;
    }
    std::vector<Tensor> slices = split_rows(output, row_counts);
    for (size_t k = 0; k < members.size(); ++k) {
      if (!names_output(batch[members[k]], name)) continue;
      per_request[k][name] =
          law == OutputRows::kTokenRows ? own_width(std::move(slices[k])) : std::move(slices[k]);
    }
  }
  hand_out(batch, members, per_request);
  return Status();
}

void Batcher::hand_out(std::vector<PendingRequest>& batch, const std::vector<size_t>& members,
                       std::vector<TensorMap>& results) noexcept {
  const size_t n = members.size();
  const size_t jobs =
      answerers_ == nullptr ? 0 : std::min(n, static_cast<size_t>(answerers_->size()));
  size_t next = 0;  // members before it have their results
  for (size_t j = 0; j < jobs; ++j) {
    const size_t end = n * (j + 1) / jobs;
    std::shared_ptr<std::vector<Handover>> run;
    PredictionWorkers::Job job;
    try {
      run = std::make_shared<std::vector<Handover>>();
      run->reserve(end - next);
      job = [run] { complete_all(*run); };
    } catch (...) {
      break;  // no memory to hand the rest over: they are fulfilled here
    }
    // From here on nothing allocates until the job is queued.
    for (; next < end; ++next) {
      PendingRequest& request = batch[members[next]];
      run->push_back(Handover{std::move(request.done), Result(std::move(results[next]))});
      request.answered = true;
    }
    try {
      answerers_->post(std::move(job));
    } catch (...) {
      complete_all(*run);
    }
  }
  for (; next < n; ++next) fulfil(batch[members[next]], Result(std::move(results[next])));
}

void Batcher::flush_alone(PendingRequest& request) noexcept {
  if (request.answered) return;
  try {
    Metrics::instance()->record_batch_flush(model_name_, 1);
    // A merged batch's concatenated inputs are memory of its own; one request's are its caller's.
    Result result = [&] {
      const zyvo::rt::impl::CallerHoldsScope held(request.inputs_held, request.held_beside);
      return predict_(request.inputs, request.output_names);
    }();
    fulfil(request, std::move(result));
  } catch (...) {
    fulfil(request, status_from_current_exception());
  }
}

Tensor Batcher::concat_rows(const std::vector<const Tensor*>& parts) {
  if (parts.empty()) throw std::invalid_argument("zyvo: no tensors to merge");
  const Tensor& first = *parts[0];
  int64_t rows = 0;
  for (const Tensor* part : parts) {
    if (part->dtype != first.dtype || part->cols != first.cols || !holds_its_elements(*part)) {
      throw std::invalid_argument(
          "zyvo: tensors to merge differ in element type or columns, or are not dense");
    }
    rows += part->rows;
  }
  if (rows > kMaxRows)
    throw std::invalid_argument("zyvo: merged tensor would exceed 2^31 - 1 rows");
  return zyvo::rt::stack_rows(parts);
}

std::vector<Tensor> Batcher::split_rows(const Tensor& t, const std::vector<int>& row_counts) {
  const bool sparse = sparse_with_its_rows(t);
  if (!sparse && !holds_its_elements(t)) {
    throw std::invalid_argument(
        "zyvo: tensor to split is not dense or sparse, or lacks some of its elements");
  }
  int64_t needed = 0;
  for (const int count : row_counts) {
    if (count < 0) throw std::invalid_argument("zyvo: negative row count in split");
    needed += count;
  }
  if (needed > t.rows) {
    throw std::invalid_argument("zyvo: split asks for " + std::to_string(needed) +
                                " rows of a tensor of " + std::to_string(t.rows));
  }

  std::vector<Tensor> slices;
  slices.reserve(row_counts.size());
  int row = 0;  // at most t.rows, checked above
  for (const int count : row_counts) {
    slices.push_back(sparse ? sparse_rows(t, row, row + count)
                            : zyvo::rt::slice_rows(t, row, row + count));
    row += count;
  }
  return slices;
}

BatcherRegistry::~BatcherRegistry() = default;

BatcherRegistry::BatcherRegistry(std::shared_ptr<ModelRegistry> registry,
                                 const ServerConfig& config) {
  if (!config.batching_enabled || !registry) return;
  for (const std::string& name : registry->model_names()) {
    int max_batch_size = config.max_batch_size;
    int batch_timeout_ms = config.batch_timeout_ms;
    if (const auto it = config.model_configs.find(name); it != config.model_configs.end()) {
      if (it->second.max_batch_size > 0) max_batch_size = it->second.max_batch_size;
      if (it->second.batch_timeout_ms >= 0) batch_timeout_ms = it->second.batch_timeout_ms;
    }
    if (max_batch_size < 2) continue;
    for (const std::string& version : registry->versions(name)) {
      std::shared_ptr<zyvo::rt::Model> model = registry->get(name, version);
      if (!model) continue;
      if (!answerers_) {
        answerers_ = std::make_unique<PredictionWorkers>(
            static_cast<int>(std::thread::hardware_concurrency()));
      }
      batchers_[name][version] =
          std::make_unique<Batcher>(std::move(model), name, max_batch_size,
                                    std::chrono::milliseconds(batch_timeout_ms), answerers_.get());
    }
  }
}

Batcher* BatcherRegistry::get(const std::string& model_name, const std::string& version) const {
  const auto it = batchers_.find(model_name);
  if (it == batchers_.end() || it->second.empty()) return nullptr;
  // Every version of a model that has batchers has one, so the greatest version here is the one
  // the repository selects for an empty version.
  if (version.empty()) return it->second.rbegin()->second.get();
  const auto found = it->second.find(version);
  return found == it->second.end() ? nullptr : found->second.get();
}

}  // namespace zyvo_server
