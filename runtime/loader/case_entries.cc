/*
 * Collects the ids that the requested cases mention, converts just those tensor entries in one
 * backward pass, and turns a case's references into tensors keyed by value name.
 * build_case_entries has to run first, since resolve_refs only looks ids up in the map it returns
 * and converts nothing itself. An id that no entry carries passes through the build silently and
 * fails only when a case asks for it.
 */
#include "runtime/loader/case_entries.h"

#include <stdexcept>
#include <unordered_set>

#include "runtime/core/tensor_rows.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

namespace {

using Refs = google::protobuf::RepeatedPtrField<zyvo::TensorRef>;

// Only the two counts are exchanged, no string moves; a text entry of shape [3] ends as 3 x 1.
// Numeric vectors keep the shape tensor_from_proto gave them.
Tensor case_tensor(const zyvo::Tensor& dense, const std::string& id) {
  Tensor tensor = tensor_from_proto(dense, "tensor entry '" + id + "'");
  if (tensor.dtype == DataType::STRING && dense.type().shape_size() == 1) {
    std::swap(tensor.rows, tensor.cols);  // row-major 1 x n and n x 1 hold the same sequence
  }
  return tensor;
}

void add_ids(const Refs& refs, std::unordered_set<std::string>& ids) {
  for (const zyvo::TensorRef& ref : refs) ids.insert(ref.id());
}

std::unordered_set<std::string> named_ids(const zyvo::ZYVOModel& model, bool verification,
                                          bool warmup) {
  std::unordered_set<std::string> ids;
  if (verification) {
    for (const zyvo::VerificationCase& test_case : model.verification().cases()) {
      add_ids(test_case.inputs(), ids);
      add_ids(test_case.expected_outputs(), ids);
    }
  }
  if (warmup) {
    for (const zyvo::WarmupCase& warmup_case : model.warmup().cases()) {
      add_ids(warmup_case.inputs(), ids);
    }
  }
  return ids;
}

}  // namespace

CaseEntryMap build_case_entries(const zyvo::ZYVOModel& model, bool verification, bool warmup) {
  std::unordered_set<std::string> ids = named_ids(model, verification, warmup);
  CaseEntryMap entries;
  // From the last entry back, so that only the entry of an id that counts is converted.
  for (int k = model.tensor_entries_size() - 1; k >= 0 && !ids.empty(); --k) {
    const zyvo::TensorEntry& entry = model.tensor_entries(k);
    // Skipped before its id is erased, so an earlier entry of the same id that does hold a value
    // still gets converted.
    if (entry.value_case() == zyvo::TensorEntry::VALUE_NOT_SET) continue;
    const auto named = ids.find(entry.id());
    if (named == ids.end()) continue;
    // Erasing makes earlier duplicates miss the lookup above and lets the loop stop once every
    // named id is served.
    ids.erase(named);
    if (entry.has_dense()) {
      entries.emplace(entry.id(),
                      std::make_pair(entry.dense().name(), case_tensor(entry.dense(), entry.id())));
    } else {
      entries.emplace(
          entry.id(),
          std::make_pair(entry.sparse().name(),
                         sparse_as_dense(entry.sparse(), "tensor entry '" + entry.id() + "'")));
    }
  }
  return entries;
}

TensorMap resolve_refs(const CaseEntryMap& entries, const Refs& refs) {
  TensorMap tensors;
  for (const zyvo::TensorRef& ref : refs) {
    const auto it = entries.find(ref.id());
    if (it == entries.end()) {
      throw std::runtime_error("zyvo: TensorRef id '" + ref.id() + "' not found in tensor_entries");
    }
    const Tensor& tensor = it->second.second;
    const bool viewable =
        tensor.dtype != DataType::STRING && tensor.rows > 0 && holds_dense_elements(tensor);
    tensors.insert_or_assign(it->second.first,
                             viewable ? view_rows(tensor, 0, tensor.rows) : Tensor(tensor));
  }
  return tensors;
}

}  // namespace zyvo::rt::impl
