#include "runtime/loader/load_work.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/core/cpu_time.h"
#include "runtime/core/tensor_size.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/loader/constant_reads.h"
#include "runtime/loader/load_limits.h"

namespace zyvo::rt::impl {

namespace {

// Every TensorRef id under `message` (a body's reference to an entry, or an attribute's to a
// graph value), found through reflection so that no field that holds one is missed.
void collect_refs(const google::protobuf::Message& message, std::unordered_set<std::string>& ids) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (message.GetDescriptor() == zyvo::TensorRef::descriptor()) {
    ids.insert(static_cast<const zyvo::TensorRef&>(message).id());
    return;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const google::protobuf::FieldDescriptor* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      collect_refs(reflection->GetMessage(message, field), ids);
      continue;
    }
    const int count = reflection->FieldSize(message, field);
    for (int i = 0; i < count; ++i) {
      collect_refs(reflection->GetRepeatedMessage(message, field, i), ids);
    }
  }
}

int64_t case_rows(const TensorMap& inputs) {
  int64_t rows = 0;
  for (const auto& [name, tensor] : inputs) rows = std::max<int64_t>(rows, tensor.rows);
  return rows;
}

}  // namespace

uint64_t load_work_bytes(const zyvo::ZYVOModel& model) {
  uint64_t bytes = 0;
  for (const auto& input : model.inputs()) bytes += input.ByteSizeLong();
  for (const auto& output : model.outputs()) bytes += output.ByteSizeLong();
  if (model.has_model_schema()) bytes += model.model_schema().ByteSizeLong();
  for (const auto& node : model.nodes()) bytes += node.ByteSizeLong();
  for (const auto& function : model.functions()) bytes += function.ByteSizeLong();
  if (model.tensor_entries_size() == 0) return bytes;

  std::unordered_set<std::string> refs;
  collect_refs(model.model_schema(), refs);
  for (const auto& node : model.nodes()) collect_refs(node, refs);
  for (const auto& function : model.functions()) collect_refs(function, refs);
  const ConstantReads reads(model);
  for (const zyvo::TensorEntry& entry : model.tensor_entries()) {
    const std::string& name = entry.has_dense()    ? entry.dense().name()
                              : entry.has_sparse() ? entry.sparse().name()
                                                   : "";
    const std::string& key = name.empty() ? entry.id() : name;
    if (refs.count(entry.id()) != 0 || refs.count(key) != 0 || reads.may_read(key)) {
      bytes += entry.ByteSizeLong();
    }
  }
  return bytes;
}

uint64_t case_row_steps(uint64_t work_bytes) { return std::max<uint64_t>(1, work_bytes / 4); }

void CaseWork::run(const std::string& what, const TensorMap& inputs, int runs,
                   const std::function<TensorMap()>& predict,
                   const std::function<void(const TensorMap&)>& first_answer) const {
  runs = std::max(runs, 1);
  const uint64_t rows = static_cast<uint64_t>(case_rows(inputs));
  const uint64_t estimate = saturating_add(kCaseRunSteps, saturating_mul(rows, row_steps_));
  const std::string work = "its " + std::to_string(runs) + (runs == 1 ? " run" : " runs") + " of " +
                           std::to_string(rows) + (rows == 1 ? " row" : " rows") + " (" +
                           std::to_string(kCaseRunSteps) + " steps a run and " +
                           std::to_string(row_steps_) +
                           " a row, one for each 4 bytes its nodes read, or what a run takes)";
  LoadLimits::charge_work(what, saturating_mul(static_cast<uint64_t>(runs), estimate), false, work);
  const auto used = [this] {
    return thread_cpu_nanoseconds() + (pool_ != nullptr ? pool_->workers_cpu_nanoseconds() : 0);
  };
  const uint64_t before = used();
  const TensorMap first = predict();
  const uint64_t after = used();
  const uint64_t taken = after > before ? after - before : 0;
  first_answer(first);
  if (taken > estimate) {
    // The estimate is charged already; the message gives what the runs take in all.
    const uint64_t beyond = saturating_mul(static_cast<uint64_t>(runs), taken - estimate);
    const uint64_t all = saturating_mul(static_cast<uint64_t>(runs), taken);
    LoadLimits::charge_work(what, beyond > LoadLimits::work_left() ? all : beyond, false, work);
  }
  for (int run = 1; run < runs; ++run) predict();
}

}  // namespace zyvo::rt::impl
