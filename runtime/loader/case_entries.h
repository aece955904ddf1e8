// The tensor entries of a model file as the verification and warm-up cases see them: every entry
// by id (the empty id included), each with the graph value name it binds to. Built and read by
// the loader during one load, on the loading thread; discarded before the load returns.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "proto/zyvo.pb.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Entry id -> (the entry tensor's own name, its converted tensor). The last entry of an id wins.
using CaseEntryMap = std::unordered_map<std::string, std::pair<std::string, Tensor>>;

// Converts every entry that holds a tensor. A one-dimensional text tensor becomes one column
// (n x 1) here, so that each string is a row of a case's input.
CaseEntryMap build_case_entries(const zyvo::ZYVOModel& model);

// The named tensors of a case: a deep copy of each referenced entry's tensor under its recorded
// name, later references replacing earlier ones of the same name. Throws std::runtime_error
// "zyvo: TensorRef id '<id>' not found in tensor_entries" for an unknown id.
TensorMap resolve_refs(const CaseEntryMap& entries,
                       const google::protobuf::RepeatedPtrField<zyvo::TensorRef>& refs);

}  // namespace zyvo::rt::impl
