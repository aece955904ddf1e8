// The tensor entries that a model file's verification and warm-up cases name, as those cases see
// them: each by id (the empty id included), with the graph value name it binds to. Built by the
// loader on the loading thread just before the cases run, only for the entries they name, and
// discarded as soon as they have run.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "proto/zyvo.pb.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Entry id -> (the entry tensor's own name, its converted tensor). The last entry of an id wins.
using CaseEntryMap = std::unordered_map<std::string, std::pair<std::string, Tensor>>;

// Converts the entries that the verification cases (with `verification`) and the warm-up cases
// (with `warmup`) refer to, the last entry of each id only; a sparse one becomes dense, its dense
// form charged to the model's budget for dense forms. A one-dimensional text tensor becomes one
// column (n x 1) here, so that each string is a row of a case's input.
CaseEntryMap build_case_entries(const zyvo::ZYVOModel& model, bool verification, bool warmup);

// The named tensors of a case: each referenced entry's tensor under its recorded name, later
// references replacing earlier ones of the same name. A dense numeric tensor is handed over as a
// view of the entry's memory (`entries` must outlive the result), any other as a copy. Throws
// std::runtime_error "zyvo: TensorRef id '<id>' not found in tensor_entries" for an unknown id.
TensorMap resolve_refs(const CaseEntryMap& entries,
                       const google::protobuf::RepeatedPtrField<zyvo::TensorRef>& refs);

}  // namespace zyvo::rt::impl
