/*
 * Turns a node's protobuf attributes into a map of tagged runtime values. Each attribute is
 * converted by a switch on its oneof case, which sets the kind and fills the matching member.
 * Inline tensors are moved out of the attributes into the shared constant map and leave a name
 * behind, so nodes reach inline and referenced tensors alike through `attr_tensor`.
 */
#include "runtime/loader/attribute_conversion.h"

#include <memory>

#include "runtime/loader/expression_conversion.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

namespace {

// Serves every list message that has a repeated `values` field; the cast to the target's element
// type lets bools land in the integer list and 32-bit floats in the same list as 64-bit ones.
template <typename List, typename Value>
void copy_values(const List& list, std::vector<Value>& out) {
  out.reserve(static_cast<size_t>(list.values_size()));
  for (const auto& value : list.values()) out.push_back(static_cast<Value>(value));
}

AttrVal convert_attribute(const zyvo::Attribute& attribute, ConstantMap& constants,
                          const std::string& node_name) {
  // The integer case sets no kind and relies on the default-constructed one, as do the cases at
  // the end that convert nothing.
  AttrVal value;
  switch (attribute.value_case()) {
    case zyvo::Attribute::kI:
      value.i = attribute.i();
      break;
    case zyvo::Attribute::kF32:
      value.kind = AttrKind::FLOAT;
      // Widening is exact, so the value stays the nearest 32-bit float: 0.1 arrives as about
      // 0.10000000149.
      value.f = static_cast<double>(attribute.f32());
      break;
    case zyvo::Attribute::kF64:
      value.kind = AttrKind::FLOAT;
      value.f = attribute.f64();
      break;
    case zyvo::Attribute::kS:
      value.kind = AttrKind::STRING;
      value.s = attribute.s();
      break;
    case zyvo::Attribute::kB:
      value.kind = AttrKind::BOOL;
      value.b = attribute.b();
      break;
    case zyvo::Attribute::kInts:
      value.kind = AttrKind::INTS;
      copy_values(attribute.ints(), value.ints);
      break;
    case zyvo::Attribute::kBools:
      value.kind = AttrKind::INTS;
      copy_values(attribute.bools(), value.ints);  // true 1, false 0
      break;
    case zyvo::Attribute::kFloat32S:
      value.kind = AttrKind::FLOATS;
      copy_values(attribute.float32s(), value.floats);
      break;
    case zyvo::Attribute::kFloat64S:
      value.kind = AttrKind::FLOATS;
      copy_values(attribute.float64s(), value.floats);
      break;
    case zyvo::Attribute::kStrings:
      value.kind = AttrKind::STRINGS;
      copy_values(attribute.strings(), value.strings);
      break;
    case zyvo::Attribute::kTensorRef:
      value.kind = AttrKind::TENSOR_REF;
      value.tensor_ref = attribute.tensor_ref().id();
      break;
    case zyvo::Attribute::kTensor: {
      // The node name keeps equally named attributes of different nodes apart: attribute "w" of
      // node "a" becomes "a::w". Two nodes sharing a name would share the entry, and the later one
      // would win.
      std::string constant_name = node_name + "::" + attribute.name();
      auto tensor = std::make_shared<const Tensor>(
          tensor_from_proto(attribute.tensor(), "attribute tensor '" + constant_name + "'"));
      constants.insert_or_assign(constant_name, std::move(tensor));
      value.kind = AttrKind::TENSOR_REF;
      // The move has to come after the insertion above, which copies the name as its key.
      value.tensor_ref = std::move(constant_name);
      break;
    }
    case zyvo::Attribute::kExpr:
      value.kind = AttrKind::EXPR;
      value.expr = convert_expression(attribute.expr());
      break;
    case zyvo::Attribute::kPredicate:
      value.kind = AttrKind::PRED;
      value.pred = convert_predicate(attribute.predicate());
      break;
    case zyvo::Attribute::kSparse:  // not converted: INT 0
    case zyvo::Attribute::kType:
    case zyvo::Attribute::VALUE_NOT_SET:
      break;
  }
  return value;
}

}  // namespace

AttrMap convert_attributes(const google::protobuf::RepeatedPtrField<zyvo::Attribute>& attributes,
                           ConstantMap& constants, const std::string& node_name) {
  AttrMap result;
  for (const zyvo::Attribute& attribute : attributes) {
    // Conversion runs before the replacement, so an inline tensor's constant stays in `constants`
    // even when a later attribute of the same name takes its place in the map.
    result.insert_or_assign(attribute.name(), convert_attribute(attribute, constants, node_name));
  }
  return result;
}

const std::string& attr_tensor(const AttrMap& attrs, const std::string& name) {
  // A static gives the miss case something to return by reference that outlives the call.
  static const std::string empty;
  const auto it = attrs.find(name);
  // Attributes of other kinds leave tensor_ref unset in the conversion above, so an empty result
  // doesn't tell a missing attribute from one that isn't a tensor.
  return it == attrs.end() ? empty : it->second.tensor_ref;
}

}  // namespace zyvo::rt::impl
