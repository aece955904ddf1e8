// The REST request decoder reads a body in one pass and, when that pass meets any failure, again
// in two passes, whose answers are the decoder's. The two-pass reading alone, so that tests and
// the fuzz target can hold the two readings against each other.
#pragma once

#include <string>
#include <string_view>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo_server::impl {

// What OipCodec::parse_infer_request_json(body, fields) answers, read in two passes only.
zyvo::rt::StatusOr<zyvo::rt::TensorMap> parse_infer_request_json_two_pass(std::string_view body,
                                                                          std::string* fields);

}  // namespace zyvo_server::impl
