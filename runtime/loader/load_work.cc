/*
 * Prices the work of running a model's cases during a load and charges it to LoadLimits.
 * load_work_bytes counts the bytes that the nodes can read, the measure that sets the work
 * allowance and the price of a row. CaseWork estimates a run from its input rows, the nodes and
 * the rows that cost extra, and charges all runs before the first starts. Work that only shows
 * while nodes run goes through a meter bounded by what is left, and is charged afterwards.
 */
#include "runtime/loader/load_work.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/run_work.h"
#include "runtime/graph/user_function.h"
#include "runtime/loader/constant_reads.h"
#include "runtime/loader/load_limits.h"
#include "runtime/nodes/composite_node.h"

namespace zyvo::rt::impl {

namespace {

// Every TensorRef id under `message` (a body's reference to an entry, or an attribute's to a
// graph value), found through reflection so that no field that holds one is missed.
void collect_refs(const google::protobuf::Message& message, std::unordered_set<std::string>& ids) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (message.GetDescriptor() == zyvo::TensorRef::descriptor()) {
    ids.insert(static_cast<const zyvo::TensorRef&>(message).id());
    // A reference is a leaf: its id is taken and its fields are not searched.
    return;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // Lists only the fields that are set, so the recursion follows the content of the message and
  // ends at its leaves.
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

// Inputs may differ in row count; the largest counts, and a case without inputs has 0 rows.
int64_t case_rows(const TensorMap& inputs) {
  int64_t rows = 0;
  for (const auto& [name, tensor] : inputs) rows = std::max<int64_t>(rows, tensor.rows);
  return rows;
}

// Every node of the graph, the children of composites included, in order.
void for_each_node(const std::vector<std::unique_ptr<GraphNode>>& nodes,
                   const std::function<void(GraphNode&)>& visit) {
  for (const auto& node : nodes) {
    // The composite itself is visited before its children.
    visit(*node);
    if (auto* composite = dynamic_cast<CompositeNode*>(node.get())) {
      for_each_node(composite->nodes, visit);
    }
  }
}

// Sets rows[r] for every row r of `tensor` that holds a value `awkward` marks.
void mark_awkward_rows(const Tensor& tensor, const LofAwkward& awkward,
                       std::vector<uint8_t>& rows) {
  if (tensor.dtype == DataType::STRING || tensor.rows <= 0 || tensor.cols <= 0) return;
  const int64_t cols = tensor.cols;
  if (tensor.layout == TensorLayout::SPARSE_CSR) {
    const Tensor::Csr& csr = *tensor.extras->csr;
    const bool default_awkward = awkward(csr.default_value);
    for (int32_t r = 0; r < tensor.rows; ++r) {
      const int32_t begin = csr.indptr[static_cast<size_t>(r)];
      const int32_t end = csr.indptr[static_cast<size_t>(r) + 1];
      // Cells that are not stored hold the default, so it matters only where a row has some: with
      // 5 columns and 3 stored entries two cells take it, while a full row never does.
      bool found = default_awkward && end - begin < cols;
      for (int32_t i = begin; i < end && !found; ++i) {
        found = awkward(tensor.get(r, csr.indices[static_cast<size_t>(i)]));
      }
      if (found) rows[static_cast<size_t>(r)] = 1;
    }
    return;
  }
  const void* data = tensor.data();
  for (int32_t r = 0; r < tensor.rows; ++r) {
    bool found = false;
    for (int64_t c = 0; c < cols && !found; ++c) {
      const size_t at = static_cast<size_t>(r * cols + c);
      if (tensor.layout == TensorLayout::SCALAR) {
        // A scalar layout has one value standing for every cell, so indexing the data by row and
        // column would run past it.
        found = awkward(tensor.get(0, 0));
      } else if (tensor.dtype == DataType::FLOAT32) {
        found = awkward(static_cast<const float*>(data)[at]);
      } else if (tensor.dtype == DataType::FLOAT64) {
        found = awkward(static_cast<const double*>(data)[at]);
      } else {
        found = awkward(tensor.get(r, static_cast<int>(c)));
      }
    }
    if (found) rows[static_cast<size_t>(r)] = 1;
  }
}

// The rows of the case (as case_rows counts them) that hold a value `awkward` marks in any of
// its inputs.
uint64_t awkward_case_rows(const TensorMap& inputs, int64_t rows, const LofAwkward& awkward) {
  // With no lower bound above 0 and no finite upper bound there is nothing to look for, so the
  // scan of every cell is skipped.
  if (!(awkward.below > 0.0) && !(awkward.above < std::numeric_limits<double>::infinity())) {
    return 0;
  }
  // Rows are only ever set, never cleared, so a row marked in two inputs counts once. `rows` must
  // be at least the row count of each input, since they index this vector.
  std::vector<uint8_t> marked(static_cast<size_t>(rows), 0);
  for (const auto& [name, tensor] : inputs) mark_awkward_rows(tensor, awkward, marked);
  return static_cast<uint64_t>(std::count(marked.begin(), marked.end(), uint8_t{1}));
}

// While alive, the counted nodes charge `meter` as they run.
class CountingScope {
 public:
  // Only a reference to the vector is kept, so the vector must outlive the scope. The destructor
  // detaches the meter on an exception too, so that no node keeps a pointer to a meter that is
  // gone.
  CountingScope(const std::vector<AnomalyDetectionNode*>& nodes, LofWorkMeter* meter)
      : nodes_(nodes) {
    for (AnomalyDetectionNode* node : nodes_) node->count_work(meter);
  }
  ~CountingScope() {
    for (AnomalyDetectionNode* node : nodes_) node->count_work(nullptr);
  }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

 private:
  const std::vector<AnomalyDetectionNode*>& nodes_;
};

}  // namespace

// Inputs, outputs, schema, nodes and functions count in full, by serialized size. A tensor entry
// counts only if something refers to it or may read it, so unused entries do not enlarge the
// allowance.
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
    // An unnamed entry goes by its id. One with id "t1" and name "w" is counted when a reference
    // says either "t1" or "w", and at most once.
    const std::string& key = name.empty() ? entry.id() : name;
    if (refs.count(entry.id()) != 0 || refs.count(key) != 0 || reads.may_read(key)) {
      bytes += entry.ByteSizeLong();
    }
  }
  return bytes;
}

// A row costs one step for each 4 bytes the nodes read, and at least 1: 1000 bytes give 250 steps,
// 3 bytes give 1. The node pointers collected here are not owned, so the model must outlive this
// object.
CaseWork::CaseWork(uint64_t work_bytes, const GraphExecutor& model)
    : model_(model), row_steps_(std::max<uint64_t>(1, work_bytes / 4)) {
  for_each_node(model.nodes, [this](GraphNode& node) {
    auto* detector = dynamic_cast<AnomalyDetectionNode*>(&node);
    if (detector == nullptr) return;
    const AnomalyDetectionNode::RowWork work = detector->row_work();
    // A node is kept if some rows cost it extra or if it meters itself; run() separates the two.
    if (work.awkward_steps > 0 || detector->counts_work()) counted_.push_back({detector, work});
  });
}

uint64_t CaseWork::node_steps(const TensorMap& inputs, int64_t rows) const {
  const int64_t block = std::max(model_.block_rows(), 1);
  // Rounds up, with at least one block even for no rows: 2500 rows in blocks of 1000 give (2500 +
  // 999) / 1000 = 3.
  const int64_t blocks = std::max<int64_t>(1, (rows + block - 1) / block);
  // Expressions find the model's functions as its runs do.
  const UserFunctionContext functions(model_.functions);
  WorkScope scope(&model_.constants, rows, blocks);
  uint64_t steps = 0;
  for (const auto& [name, tensor] : inputs) {
    const ValueWork value = value_work(tensor);
    scope.set(name, value);
    steps = saturating_add(steps, read_steps(value));
  }
  // The inputs must be in the scope before the nodes are counted, and the outputs below are looked
  // up only after that.
  steps = saturating_add(steps, scope.count(model_.nodes));
  // The answer: each declared output joined from its blocks.
  for (const OutputSpec& output : model_.outputs) {
    steps = saturating_add(steps, make_steps(scope.get(output.name)));
  }
  return steps;
}

uint64_t CaseWork::awkward_steps(const TensorMap& inputs, int64_t rows) const {
  uint64_t steps = 0;
  for (const CountedNode& counted : counted_) {
    if (counted.work.awkward_steps == 0) continue;
    // Each node has its own bounds, so the rows are scanned again for each one.
    const uint64_t awkward = awkward_case_rows(inputs, rows, counted.work.awkward);
    steps = saturating_add(steps, saturating_mul(awkward, counted.work.awkward_steps));
  }
  return steps;
}

uint64_t CaseWork::run_steps(const TensorMap& inputs) const {
  const int64_t rows = case_rows(inputs);
  return one_run(rows, node_steps(inputs, rows), awkward_steps(inputs, rows));
}

uint64_t CaseWork::one_run(int64_t rows, uint64_t nodes, uint64_t awkward) const {
  // With 10 rows and row_steps_ of 250 the parameters add 2500 steps to the fixed kCaseRunSteps.
  // Sums saturate, so a huge count stays huge instead of wrapping to a small one that would be
  // admitted.
  const uint64_t parameters = saturating_mul(static_cast<uint64_t>(rows), row_steps_);
  return saturating_add(saturating_add(kCaseRunSteps, parameters), saturating_add(nodes, awkward));
}

// Charges the estimate for all runs, then calls predict `runs` times (at least once) and hands
// only the first answer to first_answer. A case that costs too much is refused before predict is
// called.
void CaseWork::run(const std::string& what, const TensorMap& inputs, int runs,
                   const std::function<TensorMap()>& predict,
                   const std::function<void(const TensorMap&)>& first_answer) const {
  runs = std::max(runs, 1);
  const int64_t rows = case_rows(inputs);
  const uint64_t nodes = node_steps(inputs, rows);
  const uint64_t per_run = one_run(rows, nodes, awkward_steps(inputs, rows));
  std::vector<AnomalyDetectionNode*> meters;
  for (const CountedNode& counted : counted_) {
    if (counted.node->counts_work()) meters.push_back(counted.node);
  }
  const uint64_t counted = saturating_mul(static_cast<uint64_t>(runs), per_run);
  const std::string work =
      "its " + std::to_string(runs) + (runs == 1 ? " run" : " runs") + " of " +
      std::to_string(rows) + (rows == 1 ? " row" : " rows") + " (" + std::to_string(kCaseRunSteps) +
      " steps a run, " + std::to_string(row_steps_) +
      " a row for each 4 bytes its nodes read, and " + std::to_string(nodes) +
      " a run for what its nodes do with what its rows bring: their widths and text, each "
      "node's work a row, its blocks and its user-function calls; counted before it runs)";
  LoadLimits::charge_work(what, counted, false, work);

  // What the nodes meet as they run is held to what is left.
  LofWorkMeter meter(LoadLimits::work_left());
  try {
    // Declared inside the try block, so the nodes have let go of the meter before a handler runs.
    const CountingScope scope(meters, &meter);
    first_answer(predict());
    for (int run = 1; run < runs; ++run) predict();
  } catch (const LofWorkExceeded&) {
    // The estimate is added to the metered steps so that the message gives the need of the whole
    // case, as a lower bound because the work stopped partway.
    LoadLimits::charge_work(what, saturating_add(counted, meter.used()), true, work);
    throw;  // not reached: the charge above throws
  }
  // The estimate is already paid, so only the metered steps are due.
  LoadLimits::charge_work(what, meter.used(), false, work);
}

}  // namespace zyvo::rt::impl
