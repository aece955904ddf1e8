#include "runtime/loader/case_entries.h"

#include <stdexcept>

#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

namespace {

Tensor case_tensor(const zyvo::Tensor& dense, const std::string& id) {
  Tensor tensor = tensor_from_proto(dense, "tensor entry '" + id + "'");
  if (tensor.dtype == DataType::STRING && dense.type().shape_size() == 1) {
    std::swap(tensor.rows, tensor.cols);  // row-major 1 x n and n x 1 hold the same sequence
  }
  return tensor;
}

}  // namespace

CaseEntryMap build_case_entries(const zyvo::ZYVOModel& model) {
  CaseEntryMap entries;
  for (const zyvo::TensorEntry& entry : model.tensor_entries()) {
    switch (entry.value_case()) {
      case zyvo::TensorEntry::kDense:
        entries.insert_or_assign(
            entry.id(),
            std::make_pair(entry.dense().name(), case_tensor(entry.dense(), entry.id())));
        break;
      case zyvo::TensorEntry::kSparse:
        entries.insert_or_assign(
            entry.id(),
            std::make_pair(entry.sparse().name(),
                           sparse_as_dense(entry.sparse(), "tensor entry '" + entry.id() + "'")));
        break;
      default:
        break;
    }
  }
  return entries;
}

TensorMap resolve_refs(const CaseEntryMap& entries,
                       const google::protobuf::RepeatedPtrField<zyvo::TensorRef>& refs) {
  TensorMap tensors;
  for (const zyvo::TensorRef& ref : refs) {
    const auto it = entries.find(ref.id());
    if (it == entries.end()) {
      throw std::runtime_error("zyvo: TensorRef id '" + ref.id() + "' not found in tensor_entries");
    }
    tensors.insert_or_assign(it->second.first, it->second.second);
  }
  return tensors;
}

}  // namespace zyvo::rt::impl
