// What a decoded request must agree with in the model it asks, checked before it is scheduled:
// the width of each input against the width its model declares for it, and each requested
// output name against the model's outputs. Called by the inference path on the decoding thread;
// a pure function, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo_server {

// OK, or INVALID_ARGUMENT with the first disagreement:
//  - "input 'x' has 14 columns; model 'm' declares 13": an input whose columns differ from the
//    declared width of the input it feeds. Inputs feed the declared inputs of their names; in the
//    single-tensor form (one tensor, under another name than the first declared input) a model
//    that declares one input is fed by that tensor. A declared width counts where the declared
//    shape has two or more dimensions and those after the first multiply to a positive number.
//  - "model 'm' has no output 'nope'": a requested name that no declared output has.
zyvo::rt::Status check_request(std::string_view model_name,
                               const std::vector<zyvo::rt::InputSpec>& declared_inputs,
                               const std::vector<zyvo::rt::OutputSpec>& declared_outputs,
                               const zyvo::rt::TensorMap& inputs,
                               const std::vector<std::string>& output_names);

}  // namespace zyvo_server
