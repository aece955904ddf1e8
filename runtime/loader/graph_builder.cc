#include "runtime/loader/graph_builder.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "runtime/expr/column_rename.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/constant_reads.h"
#include "runtime/loader/declared_width.h"
#include "runtime/loader/expression_conversion.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/loader/node_list_passes.h"
#include "runtime/loader/one_hot_linear.h"
#include "runtime/loader/operator_families.h"
#include "runtime/loader/schema_node_build.h"
#include "runtime/loader/tensor_values.h"
#include "runtime/nodes/composite_node.h"
#include "runtime/ops/operator_node.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/text/text_graph.h"

namespace zyvo::rt::impl {

namespace {

// Constants from the tensor entries; `dense_entries` gets every dense entry by id. A sparse
// entry that a node may read is made dense here, once for the model, so that no node, call or
// chunk makes it dense again. One that no node reads in dense form stays sparse (an operator
// that reads it through its stored cells charges what it makes of them): when an answer may
// hold it as it stands, its dense form is charged all the same, since the answer writes every
// cell; when a model input of its name hides it, it costs what it stores.
ConstantMap convert_tensor_entries(const zyvo::ZYVOModel& model, DenseEntryMap& dense_entries) {
  const ConstantReads reads(model);
  ConstantMap constants;
  for (const zyvo::TensorEntry& entry : model.tensor_entries()) {
    if (entry.id().empty()) continue;
    const std::string what = "tensor entry '" + entry.id() + "'";
    std::shared_ptr<const Tensor> tensor;
    const std::string* tensor_name = nullptr;
    switch (entry.value_case()) {
      case zyvo::TensorEntry::kDense:
        dense_entries.insert_or_assign(entry.id(), &entry.dense());
        tensor = std::make_shared<const Tensor>(tensor_from_proto(entry.dense(), what));
        tensor_name = &entry.dense().name();
        break;
      case zyvo::TensorEntry::kSparse: {
        tensor_name = &entry.sparse().name();
        const std::string& key = tensor_name->empty() ? entry.id() : *tensor_name;
        if (reads.may_read(key)) {
          tensor = std::make_shared<const Tensor>(sparse_as_dense(entry.sparse(), what));
        } else {
          Tensor sparse = sparse_from_proto(entry.sparse(), what);
          if (reads.may_answer(key)) {
            LoadLimits::charge_dense_form(what, sparse.rows, sparse.cols, &entry.sparse());
          }
          tensor = std::make_shared<const Tensor>(std::move(sparse));
        }
        break;
      }
      case zyvo::TensorEntry::VALUE_NOT_SET:
        continue;
    }
    constants.insert_or_assign(tensor_name->empty() ? entry.id() : *tensor_name, std::move(tensor));
  }
  return constants;
}

void convert_user_functions(const zyvo::ZYVOModel& model, UserFunctionMap& functions) {
  for (const zyvo::DefineFunction& definition : model.functions()) {
    UserFunction function;
    function.params.reserve(static_cast<size_t>(definition.parameters_size()));
    for (const auto& parameter : definition.parameters())
      function.params.push_back(parameter.name());
    function.body = convert_expression(definition.body());  // absent: the literal 0.0
    functions.insert_or_assign(definition.name(), std::move(function));
  }
}

// The names the functions' bodies read besides their own parameters, each once, in a fixed order.
std::vector<std::string> function_body_columns(const UserFunctionMap& functions) {
  std::set<std::string> names;
  for (const auto& [name, function] : functions) {
    if (!function.body) continue;
    const std::vector<std::string>& params = function.params;
    rename_expr_columns(function.body, [&](const std::string& column) {
      if (std::find(params.begin(), params.end(), column) == params.end()) names.insert(column);
      return column;
    });
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The flat-row width of one declared output: the product of its dimensions after the first,
// 1 when that is 0. Refuses a width a flat row cannot have.
int output_width(const zyvo::OutputSpec& output) {
  const std::optional<int64_t> width = declared_width(output.type().shape());
  if (!width || *width > std::numeric_limits<int32_t>::max() ||
      *width < std::numeric_limits<int32_t>::min()) {
    throw std::runtime_error("zyvo: output '" + output.name() +
                             "': declared shape gives a row width beyond 32 bits");
  }
  return *width == 0 ? 1 : static_cast<int>(*width);
}

template <typename Spec>
void copy_declaration(const Spec& file_spec, std::string& name, DataType& dtype,
                      std::vector<int64_t>& shape) {
  name = file_spec.name();
  const int type = file_spec.type().dtype();
  dtype = type >= 1 && type <= 17 ? static_cast<DataType>(type) : DataType::UNSPECIFIED;
  shape.assign(file_spec.type().shape().begin(), file_spec.type().shape().end());
}

// The width of each graph input whose declared shape fixes one: two dimensions or more, none
// after the first below 0.
std::unordered_map<std::string, int64_t> declared_input_widths(const zyvo::ZYVOModel& model) {
  std::unordered_map<std::string, int64_t> widths;
  for (const zyvo::InputSpec& input : model.inputs()) {
    const auto& shape = input.type().shape();
    if (shape.size() < 2) continue;
    if (std::any_of(shape.begin() + 1, shape.end(), [](int64_t d) { return d < 0; })) continue;
    const std::optional<int64_t> width = declared_width(shape);
    if (width) widths.insert_or_assign(input.name(), *width);
  }
  return widths;
}

void fill_specifications(const zyvo::ZYVOModel& model, LoadedModel& loaded) {
  loaded.inputs.reserve(static_cast<size_t>(model.inputs_size()));
  for (const zyvo::InputSpec& input : model.inputs()) {
    zyvo::rt::InputSpec spec;
    copy_declaration(input, spec.name, spec.dtype, spec.shape);
    loaded.inputs.push_back(std::move(spec));
  }
  loaded.outputs.reserve(static_cast<size_t>(model.outputs_size()));
  for (const zyvo::OutputSpec& output : model.outputs()) {
    zyvo::rt::OutputSpec spec;
    copy_declaration(output, spec.name, spec.dtype, spec.shape);
    const int role = output.role();
    spec.role = role >= 1 && role <= 12 ? static_cast<uint8_t>(role) : 0;
    loaded.outputs.push_back(std::move(spec));
  }
}

// Every node runs on every request, the children of composites at any depth too, so a node naming
// an operator that nothing registers would fail them all: such a model is refused, naming the
// node.
void refuse_unknown_operators(const std::vector<std::unique_ptr<GraphNode>>& nodes) {
  for (const std::unique_ptr<GraphNode>& node : nodes) {
    if (const auto* composite = dynamic_cast<const CompositeNode*>(node.get())) {
      refuse_unknown_operators(composite->nodes);
      continue;
    }
    const auto* op = dynamic_cast<const OperatorNode*>(node.get());
    if (op == nullptr || OperatorRegistry::instance().entry(op->domain, op->op) != nullptr)
      continue;
    throw std::runtime_error("zyvo: node '" + op->name + "': unknown operator: " + op->domain +
                             "/" + op->op);
  }
}

}  // namespace

LoadedModel build_from_proto(const zyvo::ZYVOModel& model) {
  register_builtin_operators();  // once per process; concurrent loads wait for the first

  DenseEntryMap dense_entries;
  auto executor = std::make_unique<GraphExecutor>();
  executor->constants = convert_tensor_entries(model, dense_entries);

  executor->input_names.reserve(static_cast<size_t>(model.inputs_size()));
  for (const zyvo::InputSpec& input : model.inputs()) executor->input_names.push_back(input.name());

  convert_user_functions(model, executor->functions);
  executor->function_columns = function_body_columns(executor->functions);

  ModelSchemaNode* schema = nullptr;
  if (model.has_model_schema() && model.model_schema().features_size() > 0) {
    auto schema_node = build_schema_node(model.model_schema());
    schema = schema_node.get();
    executor->nodes.push_back(std::move(schema_node));
  }
  std::optional<BatchRewiring> rewiring;
  if (schema != nullptr) rewiring.emplace(*schema);

  executor->nodes.reserve(executor->nodes.size() + static_cast<size_t>(model.nodes_size()));
  {
    // Operator checks resolve expression function names against this model's functions, as its
    // runs will.
    const UserFunctionContext model_functions(executor->functions);
    for (const zyvo::Node& node : model.nodes()) {
      auto converted = convert_node_impl(node, executor->constants, dense_entries);
      if (rewiring) rewiring->rewire(*converted);
      executor->nodes.push_back(std::move(converted));
    }
  }

  executor->nodes = flatten_composites(std::move(executor->nodes));
  refuse_unknown_operators(executor->nodes);
  if (schema != nullptr) {
    resolve_take_slots_names(executor->nodes, schema->features);
    std::vector<std::string> output_names;
    output_names.reserve(static_cast<size_t>(model.outputs_size()));
    for (const zyvo::OutputSpec& output : model.outputs()) output_names.push_back(output.name());
    rewiring->settle(executor->nodes, output_names, executor->functions);
  }

  const std::unordered_map<std::string, int64_t> widths = declared_input_widths(model);
  for (const std::string& name : executor->input_names) {
    const auto width = widths.find(name);
    executor->input_widths.push_back(width == widths.end() ? -1 : width->second);
  }
  note_declared_input_widths(executor->nodes, widths);

  int64_t total_width = 0;
  executor->outputs.reserve(static_cast<size_t>(model.outputs_size()));
  for (const zyvo::OutputSpec& output : model.outputs()) {
    const int width = output_width(output);
    total_width += width;
    if (total_width > std::numeric_limits<int32_t>::max() ||
        total_width < std::numeric_limits<int32_t>::min()) {
      throw std::runtime_error("zyvo: the declared outputs give a row width beyond 32 bits");
    }
    executor->outputs.push_back(impl::OutputSpec{output.name(), width});
  }
  executor->total_width = total_width == 0 ? 1 : static_cast<int>(total_width);
  std::vector<std::string> answered;
  for (const impl::OutputSpec& output : executor->outputs) answered.push_back(output.name);
  simplify_text_nodes(executor->nodes, answered, executor->function_columns);
  fuse_one_hot_linear_bodies(executor->nodes, answered, executor->function_columns);
  executor->settle_output_rows();

  LoadedModel loaded;
  fill_specifications(model, loaded);
  loaded.model = std::move(executor);
  return loaded;
}

}  // namespace zyvo::rt::impl
