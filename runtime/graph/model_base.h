// ModelBase: the executable model behind the public Model and Session, with a flat interface
// over row-major float/double blocks and a named one over TensorMap; LoadedModel is what a load
// returns. Every operation is const and may run on many threads at once for one model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/core/model_types.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

class ModelBase {
 public:
  virtual ~ModelBase() = default;

  // Values per input row and per output row of the flat interface.
  virtual int num_inputs() const = 0;
  virtual int num_outputs() const = 0;
  // The precision in which the named default feeds the flat interface (FLOAT64: double).
  virtual DataType dtype() const { return DataType::FLOAT32; }

  // Flat interface: `X` holds rows x num_inputs() values, `out` rows x num_outputs(), both
  // row-major, owned and sized by the caller.
  virtual void predict(const float* X, int rows, float* out) const = 0;
  virtual void predict_serial(const float* X, int rows, float* out) const;
  // Default: narrows X to float, runs the float predict, widens the result.
  virtual void predict(const double* X, int rows, double* out) const;
  virtual void predict_serial(const double* X, int rows, double* out) const;

  // Named interface. An empty `names` requests every output.
  virtual TensorMap predict_named(const TensorMap& inputs,
                                  const std::vector<std::string>& names) const;
  virtual TensorMap predict_named_serial(const TensorMap& inputs,
                                         const std::vector<std::string>& names) const;

  // How the named output `name` follows the rows of a prediction. The base version: one row per
  // input row, as the flat interface gives.
  virtual OutputRows output_rows(const std::string& name) const { return OutputRows::kPerRow; }

  // The named operations over the flat ones: inputs are laid side by side in name order into a
  // rows x num_inputs() matrix (rows from the entry with the smallest name) and the result is the
  // single output "output". Throws std::runtime_error for inputs that are too short or too wide.
  TensorMap default_predict_named(const TensorMap& inputs, bool serial,
                                  const std::vector<std::string>& names) const;
};

// What a model load produces. Moved, never copied.
struct LoadedModel {
  std::unique_ptr<ModelBase> model;
  // The public specifications (impl::OutputSpec is the executor's own descriptor).
  std::vector<::zyvo::rt::InputSpec> inputs;    // in file order
  std::vector<::zyvo::rt::OutputSpec> outputs;  // in file order
};

}  // namespace zyvo::rt::impl
