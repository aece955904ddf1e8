// Node attributes of a model file (zyvo::Attribute) in their runtime form, AttrVal, keyed by
// name. Called by node conversion while a model loads, on the loading thread; attr_tensor may be
// called from any thread.
#pragma once

#include <string>

#include "proto/zyvo.pb.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// Converts every attribute in file order; a later attribute of a name replaces an earlier one.
// An inline tensor becomes the constant "<node_name>::<attribute name>" of `constants` (replacing
// one of that name) and the attribute a TENSOR_REF to it. sparse, type and unset values are INT 0;
// a tensor reference keeps its id unchecked.
AttrMap convert_attributes(const google::protobuf::RepeatedPtrField<zyvo::Attribute>& attributes,
                           ConstantMap& constants, const std::string& node_name);

// The tensor_ref member of the attribute `name` (whatever its kind), or an empty string when the
// map has no such attribute. The reference lives as long as the map (or the process).
const std::string& attr_tensor(const AttrMap& attrs, const std::string& name);

}  // namespace zyvo::rt::impl
