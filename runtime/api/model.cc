/*
 * Turns a model file or a byte buffer into a handle that can predict, and keeps exceptions from
 * leaving its load and predict calls. Both loads pass the loader's result to adopt, which moves it
 * into an Impl and computes the widths; the other members only read that state. Sessions receive
 * the same shared pointer, so a model and its sessions may be destroyed in any order. A handle
 * made by the default constructor has an Impl but no executable model, which predict and
 * output_rows check before using it.
 */
#include "runtime/api/model.h"

#include <limits>
#include <optional>
#include <utility>

#include "runtime/api/session.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/model_base.h"
#include "runtime/loader/declared_width.h"
#include "runtime/loader/model_loader.h"

namespace zyvo::rt {

namespace {

// The total flat width of a list of specifications, or `fallback` (the executable model's own
// width) when that total is below 1 or does not fit an int.
template <typename Spec>
int total_width(const std::vector<Spec>& specs, int fallback) {
  int64_t total = 0;
  for (const Spec& spec : specs) {
    const std::optional<int64_t> width = impl::declared_width(spec.shape);
    // One specification without a known width makes the whole total unknown, so the partial sum is
    // dropped: widths 3 and 4 give 7, but 3 and none give the fallback. The builtin returns true
    // when the 64-bit sum overflows.
    if (!width || __builtin_add_overflow(total, *width, &total)) return fallback;
  }
  if (total < 1 || total > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(total);
}

// Every failure of a load is RUNTIME_ERROR, whatever code it carried on its way out: a case that
// meets a size bound or the server's budget fails the load, not a request.
Status load_failure() noexcept {
  // Reads the exception in flight, so this function may be called only from inside a catch block.
  Status status = impl::status_from_current_exception();
  if (status.code() == ErrorCode::RUNTIME_ERROR) return status;
  // Copying the message may allocate and throw, and an exception leaving a noexcept function would
  // end the process.
  try {
    return Status(ErrorCode::RUNTIME_ERROR, status.message());
  } catch (...) {  // the message could not be copied
    return Status::out_of_memory();
  }
}

Status not_loaded() { return Status(ErrorCode::RUNTIME_ERROR, "zyvo: model is not loaded"); }

}  // namespace

std::unique_ptr<Model> Model::adopt(impl::LoadedModel loaded) {
  auto model = std::make_unique<Model>();
  Impl& state = *model->impl_;
  state.model = std::move(loaded.model);
  state.inputs = std::move(loaded.inputs);
  state.outputs = std::move(loaded.outputs);
  // Must follow the moves above, since both the specifications and the fallback widths are read
  // from `state`. `loaded.model` may not be null here.
  state.num_inputs = total_width(state.inputs, state.model->num_inputs());
  state.num_outputs = total_width(state.outputs, state.model->num_outputs());
  return model;
}

Model::Model() : impl_(std::make_shared<Impl>()) {}

Model::~Model() = default;

StatusOr<std::unique_ptr<Model>> Model::load(const std::string& path, const LoadOptions& options) {
  try {
    return adopt(impl::load_from_file(path, options));
  } catch (...) {
    return load_failure();
  }
}

StatusOr<std::unique_ptr<Model>> Model::load(const void* data, size_t size,
                                             const LoadOptions& options) {
  try {
    return adopt(impl::load_from_bytes(data, size, options));
  } catch (...) {
    return load_failure();
  }
}

StatusOr<TensorMap> Model::predict(const TensorMap& inputs,
                                   const std::vector<std::string>& output_names) const {
  if (!impl_->model) return not_loaded();
  try {
    // The object needs a name: an unnamed temporary would be destroyed before predict_named
    // starts.
    const impl::PredictionMemory memory(inputs);
    return impl_->model->predict_named(inputs, output_names);
  } catch (...) {
    return impl::status_from_current_exception();
  }
}

Status Model::predict(const TensorMap& inputs, TensorMap& outputs) const {
  if (!impl_->model) return not_loaded();
  try {
    std::vector<std::string> names;
    names.reserve(outputs.size());
    for (const auto& entry : outputs) names.push_back(entry.first);
    const impl::PredictionMemory memory(inputs);
    TensorMap results = impl_->model->predict_named(inputs, names);
    // Reached only after the whole prediction has succeeded, so one that throws leaves `outputs`
    // as it was.
    for (auto& [name, tensor] : results) outputs.insert_or_assign(name, std::move(tensor));
    return Status();
  } catch (...) {
    return impl::status_from_current_exception();
  }
}

const std::vector<InputSpec>& Model::inputs() const { return impl_->inputs; }

const std::vector<OutputSpec>& Model::outputs() const { return impl_->outputs; }

int Model::num_inputs() const { return impl_->num_inputs; }

int Model::num_outputs() const { return impl_->num_outputs; }

OutputRows Model::output_rows(const std::string& name) const {
  return impl_->model ? impl_->model->output_rows(name) : OutputRows::kUnknown;
}

std::unique_ptr<Session> Model::create_session() const {
  auto session = std::make_unique<Session>();
  session->impl_->model = impl_;
  return session;
}

}  // namespace zyvo::rt
