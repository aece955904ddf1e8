// zyvo::rt::Session: the stateful side of the public runtime API: bind inputs and requested
// outputs by name, run, read the last results. A session is a single-caller object; separate
// sessions of one model may run on different threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/api/model.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt {

class Session {
 public:
  struct Impl {
    std::shared_ptr<Model::Impl> model;
    TensorMap bound_inputs;
    TensorMap bound_outputs;  // keys: the requested output names; tensors are only kept
    TensorMap last_results;   // outputs of the last successful run
  };

  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Binds `tensor` as the input `name` of the next run, replacing an earlier binding.
  Session& bind_input(std::string name, Tensor tensor);
  // Makes `name` a requested output; the tensor is stored with it and never read or written.
  Session& bind_output(std::string name, Tensor tensor);
  void clear_inputs();
  // Later runs ask for every output.
  void clear_outputs();

  // Runs the model on the bound inputs. On failure the last results stay those of the previous
  // successful run.
  Status run();
  // The same on `inputs`; the bound inputs are neither used nor changed.
  Status run_with_inputs(const TensorMap& inputs);

  // A copy of the last result `name`, or OUTPUT_NOT_FOUND.
  StatusOr<Tensor> get_output(std::string_view name) const;
  const TensorMap& results() const;
  // Moves the last results out; the session holds none until the next successful run.
  TensorMap take_results();

  // The executable model's own widths (not the ones Model computed from the specifications).
  int num_inputs() const;
  int num_outputs() const;

 private:
  friend class Model;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zyvo::rt
