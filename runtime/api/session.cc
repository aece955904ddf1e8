/*
 * Carries a session's named tensors into its model and holds what comes back. Bindings gather in
 * two maps inside Impl; a run turns the keys of the output map into the list of requested names,
 * and the map the model returns is what get_output, results and take_results read. An exception
 * thrown during a run reaches the caller as a Status.
 */
#include "runtime/api/session.h"

#include <utility>
#include <vector>

#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/model_base.h"

namespace zyvo::rt {

namespace {

Status no_model() { return Status(ErrorCode::RUNTIME_ERROR, "zyvo: session has no model"); }

}  // namespace

Session::Session() : impl_(std::make_unique<Impl>()) {}

Session::~Session() = default;

Session& Session::bind_input(std::string name, Tensor tensor) {
  impl_->bound_inputs.insert_or_assign(std::move(name), std::move(tensor));
  return *this;
}

Session& Session::bind_output(std::string name, Tensor tensor) {
  impl_->bound_outputs.insert_or_assign(std::move(name), std::move(tensor));
  return *this;
}

void Session::clear_inputs() { impl_->bound_inputs.clear(); }

void Session::clear_outputs() { impl_->bound_outputs.clear(); }

Status Session::run() { return run_with_inputs(impl_->bound_inputs); }

Status Session::run_with_inputs(const TensorMap& inputs) {
  // Both levels need the check: a newly built session holds a null model, and the object it points
  // to has an executable model pointer of its own that may be null.
  if (!impl_->model || !impl_->model->model) return no_model();
  try {
    std::vector<std::string> names;
    names.reserve(impl_->bound_outputs.size());
    for (const auto& entry : impl_->bound_outputs) names.push_back(entry.first);
    // Named so that it lives across the prediction below; an unnamed temporary would be destroyed
    // before the call.
    const impl::PredictionMemory memory(inputs);
    TensorMap results = impl_->model->model->predict_named_serial(inputs, names);
    // Only a run that returned replaces the last results.
    impl_->last_results = std::move(results);
    return Status();
  } catch (...) {
    return impl::status_from_current_exception();
  }
}

StatusOr<Tensor> Session::get_output(std::string_view name) const {
  const auto it = impl_->last_results.find(std::string(name));
  if (it == impl_->last_results.end()) {
    return Status(ErrorCode::OUTPUT_NOT_FOUND,
                  "zyvo: output '" + std::string(name) + "' not found in last run results");
  }
  return it->second;
}

// The reference is to the session's own map, so a later successful run or take_results changes
// what the caller sees through it.
const TensorMap& Session::results() const { return impl_->last_results; }

TensorMap Session::take_results() {
  TensorMap taken = std::move(impl_->last_results);
  impl_->last_results.clear();  // a moved-from map is valid but unspecified
  return taken;
}

int Session::num_inputs() const {
  return impl_->model && impl_->model->model ? impl_->model->model->num_inputs() : 0;
}

int Session::num_outputs() const {
  return impl_->model && impl_->model->model ? impl_->model->model->num_outputs() : 0;
}

}  // namespace zyvo::rt
