/*
 * Builds a composite node by copying both alias lists and then passing each child to
 * convert_node_impl. That call leads back here for a nested composite, so the recursion goes as
 * deep as the file's nesting. The composite's own names are filled in last.
 */
#include "runtime/loader/bodies/composite_conversion.h"

#include "runtime/loader/node_conversion.h"
#include "runtime/nodes/composite_node.h"

namespace zyvo::rt::impl {

namespace {

NameAliases copy_aliases(const google::protobuf::RepeatedPtrField<zyvo::NameAlias>& aliases) {
  NameAliases out;
  out.reserve(static_cast<size_t>(aliases.size()));
  for (const zyvo::NameAlias& alias : aliases) out.emplace_back(alias.from_name(), alias.to_name());
  return out;
}

}  // namespace

std::unique_ptr<GraphNode> convert_composite(const zyvo::Node& node, ConstantMap& constants,
                                             const DenseEntryMap& dense_entries) {
  const zyvo::CompositeNode& body = node.composite();
  auto result = std::make_unique<CompositeNode>();
  result->input_aliases = copy_aliases(body.input_aliases());
  result->output_aliases = copy_aliases(body.output_aliases());
  result->nodes.reserve(static_cast<size_t>(body.nodes_size()));
  for (const zyvo::Node& child : body.nodes()) {
    // Children keep file order. An exception from one of them also releases the children converted
    // before it, through the unique_ptr.
    result->nodes.push_back(convert_node_impl(child, constants, dense_entries));
  }
  fill_node_names(node, *result);
  return result;
}

}  // namespace zyvo::rt::impl
