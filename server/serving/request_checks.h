// What a decoded request must agree with in the model it asks, checked before it is scheduled:
// where the model declares its inputs, the request's inputs against that declaration (names,
// text or numbers, rank, width, rows), and each requested output name against the model's
// outputs. Called by the inference path on the decoding thread; a pure function, safe on any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo_server {

// OK, or INVALID_ARGUMENT with the first disagreement. `inputs` are the decoded tensors by name;
// `sent` the request's inputs as it declared them (name, datatype and shape as sent, in request
// order, repeated names kept). An empty `sent` with tensors in `inputs` reads as those tensors,
// each of shape [rows, cols].
//
// A model that declares no inputs is fed each input under its own name: any names, each once,
// all of one row count ("input 'a' is sent twice; ...", "input 'a' has 1 row, input 'b' has 3
// rows; ..." as below). Otherwise the inputs feed the declared
// inputs of their names, or, in the single-tensor form (one input, under a name the model does
// not declare), one column each in declared order; the form holds only for a model whose every
// input is numeric and declares no width but 1, and a tensor of numbers with one column per
// declared input. Refusals, in the order they are looked for:
//  - "input 'a' is sent twice; model 'm' reads each input once"
//  - single-tensor form: "model 'm' has no input 'x'; it declares 'a', 'b'" where the form does
//    not hold for the model, "input 'x' is text; model 'm' reads FLOAT32" for text, and "input
//    'x' has 3 columns; model 'm' declares 2 inputs, one column each: 'a', 'b'"
//  - "model 'm' has no input 'x'; it declares 'a', 'b'": a name beside the declared ones
//  - "input 'b' is missing; model 'm' declares 'a', 'b'"; also for a request without inputs
//  - for each declared input in order: "input 'x' is text; model 'm' reads FLOAT32" (STRING or
//    BYTES data for a numeric type), "input 'x' is numeric; model 'm' reads STRING" (numbers for
//    STRING or BYTES); "input 'x' has shape [1, 2, 2]; model 'm' declares [-1, 4]" (more
//    dimensions than a declared shape of two or more); "input 'x' has 14 columns; model 'm'
//    declares 13" where the declared shape has two or more dimensions and those after the first
//    multiply to a positive number
//  - "input 'a' has 1 row, input 'b' has 3 rows; model 'm' reads its inputs row by row"
//  - "input 'x' element 12 is 1e+300; model 'm' reads FLOAT32, which takes numbers up to
//    3.4028234663852886e+38 in magnitude": a finite FLOAT64 element that FLOAT32, what the model
//    reads every numeric input as, cannot hold (one that rounds to a float within it is taken)
//  - "model 'm' has no output 'nope'": a requested name that no declared output has.
// Declared types outside BOOL..BYTES are not compared.
zyvo::rt::Status check_request(std::string_view model_name,
                               const std::vector<zyvo::rt::InputSpec>& declared_inputs,
                               const std::vector<zyvo::rt::OutputSpec>& declared_outputs,
                               const zyvo::rt::TensorMap& inputs,
                               const std::vector<zyvo::rt::InputSpec>& sent,
                               const std::vector<std::string>& output_names);

}  // namespace zyvo_server
