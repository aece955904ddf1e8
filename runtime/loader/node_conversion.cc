/*
 * Turns one parsed node into the graph node that will run. convert_node_impl sends a node with a
 * model body to the converter of its kind, and a node without one to convert_operator_node. There
 * the attributes are converted, the operator's own check may refuse the node, a text one-hot
 * encoder branches off, and what remains becomes an OperatorNode whose one-time data is prepared
 * last. The constants table is shared along the way, since converting attributes may add to it.
 */
#include "runtime/loader/node_conversion.h"

#include <stdexcept>
#include <string>

#include "runtime/graph/user_function.h"
#include "runtime/loader/attribute_conversion.h"
#include "runtime/loader/bodies/anomaly_conversion.h"
#include "runtime/loader/bodies/clustering_conversion.h"
#include "runtime/loader/bodies/composite_conversion.h"
#include "runtime/loader/bodies/linear_conversion.h"
#include "runtime/loader/bodies/naive_bayes_conversion.h"
#include "runtime/loader/bodies/neural_network_conversion.h"
#include "runtime/loader/bodies/svm_conversion.h"
#include "runtime/loader/bodies/tree_conversion.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/one_hot_conversion.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_node.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

namespace {

// The one-hot encoder with a STRING category table is compiled into a node of its own.
bool is_string_one_hot(const zyvo::Node& node, const AttrMap& attrs, const ConstantMap& constants) {
  if (node.domain() != "zyvo.feature") return false;
  if (node.op() != "OneHotEncoder" && node.op() != "OneHotEncode") return false;
  // An unset name, a name with no constant behind it and a table that is not text all answer
  // false, which leaves the node to the general operator path.
  const std::string& categories = attr_tensor(attrs, "categories");
  if (categories.empty()) return false;
  const auto it = constants.find(categories);
  return it != constants.end() && it->second->dtype == DataType::STRING;
}

// Refuses a node that its operator's check says would fail every run.
void check_operator(const zyvo::Node& node, const AttrMap& attrs, const ConstantMap& constants) {
  // The lookup below, and the later one in prepare_operator, find a built-in operator only once it
  // is registered, so this comes first.
  register_builtin_operators();
  const OperatorEntry* entry = OperatorRegistry::instance().entry(node.domain(), node.op());
  // An operator without an entry, or whose entry has no check, passes here unrefused.
  if (entry == nullptr || entry->check == nullptr) return;
  // The model's user functions are current while its nodes convert (build_from_proto); a node
  // converted on its own sees none.
  static const UserFunctionMap kNoFunctions;
  const UserFunctionMap* functions = UserFunctionContext::current();
  const Status refusal = entry->check(CheckContext{
      attrs, static_cast<size_t>(node.inputs_size()), static_cast<size_t>(node.outputs_size()),
      LoadLimits::dense_form_budget(), &constants, functions ? functions : &kNoFunctions});
  if (!refusal.ok()) {
    throw std::runtime_error("zyvo: node '" + node.name() + "': " + refusal.message());
  }
}

// A load-limit refusal as a status (its message keeps the "zyvo: " it starts with).
template <typename Charge>
Status charged(Charge&& charge) {
  // The charge hooks of PrepareContext answer with a Status, so an operator can stop and return
  // the refusal. Only std::runtime_error is turned into one; any other exception, such as
  // std::bad_alloc, goes on to the caller.
  try {
    charge();
  } catch (const std::runtime_error& refusal) {
    return Status(ErrorCode::INVALID_ARGUMENT, refusal.what());
  }
  return Status();
}

// What the node's operator makes once for all its runs, charged to this load.
void prepare_operator(const zyvo::Node& node, const OperatorNode& built,
                      const ConstantMap& constants) {
  const OperatorEntry* entry = OperatorRegistry::instance().entry(node.domain(), node.op());
  if (entry == nullptr || entry->prepare == nullptr) return;
  const std::string named = "node '" + node.name() + "': ";
  // Both hooks hold `named` by reference, so an operator's prepare must not keep them for use
  // after this function returns.
  const PrepareContext context{
      built.attrs, built.inputs, constants,
      [&](const std::string& what, uint64_t bytes) {
        return charged([&] { LoadLimits::charge_padding(named + what, bytes); });
      },
      [&](const std::string& what, int64_t rows, int64_t cols) {
        return charged([&] { LoadLimits::charge_dense_form(named + what, rows, cols); });
      }};
  const Status refusal = entry->prepare(context);
  if (refusal.ok()) return;
  const std::string& message = refusal.message();
  // A message that begins with "zyvo: " comes from a refused charge, which was already given the
  // node's name, so it is thrown as it stands. Any other gets both: "bad width" from node n
  // becomes "zyvo: node 'n': bad width".
  throw std::runtime_error(message.rfind("zyvo: ", 0) == 0 ? message : "zyvo: " + named + message);
}

std::unique_ptr<GraphNode> convert_operator_node(const zyvo::Node& node, ConstantMap& constants) {
  // Comes before the check and the one-hot test because both look up constants, and this
  // conversion may add some.
  AttrMap attrs = convert_attributes(node.attributes(), constants, node.name());
  check_operator(node, attrs, constants);
  if (is_string_one_hot(node, attrs, constants)) return convert_one_hot(node, attrs, constants);
  auto result = std::make_unique<OperatorNode>(node.domain(), node.op(), std::move(attrs));
  // The names must be filled before prepare_operator, which hands the node's inputs to the
  // operator.
  fill_node_names(node, *result);
  prepare_operator(node, *result, constants);
  return result;
}

}  // namespace

// Replaces whatever names the target held. An input that is not named still takes a place, as an
// empty string, so that position k here stays input k of the file's node.
void fill_node_names(const zyvo::Node& node, GraphNode& target) {
  target.inputs.clear();
  target.inputs.reserve(static_cast<size_t>(node.inputs_size()));
  for (const zyvo::NodeInput& input : node.inputs()) {
    // Only named inputs are read; a range or an unset input names no graph value.
    target.inputs.push_back(input.ref_case() == zyvo::NodeInput::kName ? input.name().value()
                                                                       : std::string());
  }
  target.outputs.clear();
  target.outputs.reserve(static_cast<size_t>(node.outputs_size()));
  for (const zyvo::NodeOutput& output : node.outputs()) target.outputs.push_back(output.name());
  target.name = node.name();
}

std::unique_ptr<GraphNode> convert_node_impl(const zyvo::Node& node, ConstantMap& constants,
                                             const DenseEntryMap& dense_entries) {
  // Lives until the chosen converter returns, so nested nodes that come back here through
  // convert_composite are counted inside their parents.
  const NestingGuard nesting(node.name());
  // The one dispatch by body kind: one converter per kind, in runtime/loader/bodies/.
  switch (node.body_case()) {
    // The one body converter that is given the constants: its children are converted through this
    // function too, and a child without a body reads them and may add more.
    case zyvo::Node::kComposite:
      return convert_composite(node, constants, dense_entries);
    case zyvo::Node::kTree:
      return convert_tree(node, dense_entries);
    case zyvo::Node::kTreeEnsemble:
      return convert_tree_ensemble(node, dense_entries);
    case zyvo::Node::kLinear:
      return convert_linear(node, dense_entries);
    case zyvo::Node::kNaiveBayes:
      return convert_naive_bayes(node, dense_entries);
    case zyvo::Node::kClustering:
      return convert_clustering(node, dense_entries);
    case zyvo::Node::kSvm:
      return convert_svm(node, dense_entries);
    case zyvo::Node::kNeuralNetwork:
      return convert_neural_network(node, dense_entries);
    case zyvo::Node::kAnomalyDetection:
      return convert_anomaly_detection(node, dense_entries);
    // Listed by name, with no default label, so that a compiler that warns about unhandled
    // enumerators points here when a body kind is added. Left unhandled, such a node would be
    // converted as a plain operator.
    case zyvo::Node::BODY_NOT_SET:
      break;
  }
  return convert_operator_node(node, constants);
}

}  // namespace zyvo::rt::impl
