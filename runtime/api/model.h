// zyvo::rt::Model: the public handle on a loaded model. The serving layer loads model files with
// Model::load and predicts from its batchers and handlers. After load nothing in a model changes:
// any number of threads may call its const members at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt {

namespace impl {
class ModelBase;
struct LoadedModel;
}  // namespace impl

class Session;

class Model {
 public:
  // The state a model shares with its sessions; it lives as long as the handle or any session.
  struct Impl {
    std::shared_ptr<impl::ModelBase> model;
    std::vector<InputSpec> inputs;
    std::vector<OutputSpec> outputs;
    int num_inputs = 0;
    int num_outputs = 0;
  };

  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Reads, parses and builds the model file at `path`, then runs its verification and warm-up
  // cases as `options` ask. Every failure is a RUNTIME_ERROR status; nothing is left behind.
  static StatusOr<std::unique_ptr<Model>> load(const std::string& path, const LoadOptions& options);
  // The same from `size` bytes at `data`; the buffer is read only during the call.
  static StatusOr<std::unique_ptr<Model>> load(const void* data, size_t size,
                                               const LoadOptions& options);

  // Runs the model on `inputs`. An empty `output_names` asks for every declared output; names the
  // model does not declare are left out of the result. The prediction's working memory is held to
  // its allowance (working_memory.h: its outputs, its row blocks each within the block budget +
  // 32 x what their rows brought, and 32 x what `inputs` brought + 256 MiB besides; beyond it
  // REQUEST_TOO_LARGE, naming the row where one row passes its block's) and to the process
  // budget (UNAVAILABLE; REQUEST_TOO_LARGE when the request alone needs more than all of it).
  StatusOr<TensorMap> predict(const TensorMap& inputs,
                              const std::vector<std::string>& output_names) const;
  // The keys already in `outputs` are the requested names (none: every output); each result is
  // moved in under its name. Entries the result does not hold keep their tensors.
  Status predict(const TensorMap& inputs, TensorMap& outputs) const;

  const std::vector<InputSpec>& inputs() const;
  const std::vector<OutputSpec>& outputs() const;
  // Widths computed at load from the specifications (falling back to the executable model's own).
  int num_inputs() const;
  int num_outputs() const;

  // How the output `name` follows the rows of a prediction: what a caller that merges requests
  // row-wise, or cuts an answer per request, must go by. kUnknown for a name not declared.
  OutputRows output_rows(const std::string& name) const;

  // A new session sharing this model's state, with nothing bound.
  std::unique_ptr<Session> create_session() const;

  // Takes over what a load produced and computes the widths: for callers that load through the
  // runtime's loader themselves (tests and benchmarks that set an executor's block size).
  static std::unique_ptr<Model> adopt(impl::LoadedModel loaded);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zyvo::rt
