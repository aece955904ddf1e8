// Compilation of a model file's feature schema (zyvo::Feature, zyvo::ValueDomain) into the flat
// records the feature-schema node cleans values with. Called by graph construction while a model
// loads, on the loading thread (name ranges are charged to that thread's load limits).
#pragma once

#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/nodes/schema_feature.h"

namespace zyvo::rt::impl {

// A continuous message (present, whatever it holds) decides over a discrete one; neither gives
// NONE. Margins and values read as floats (BOOL 1/0, STRING NaN, unset 0).
CompiledDomain build_domain(const zyvo::ValueDomain& domain);

// Appends the records of one feature: one for a name (or for no naming at all, with an empty
// name), one per i in [start, end) for a name range, named prefix + i zero-filled to `width`
// characters and reading column index + (i - start). Policy numbers outside their enums become
// 0. A range's records and name bytes are charged to the load's padding allowance, and a column
// beyond 32 bits is refused; both throw std::runtime_error naming the feature.
void compile_feature(const zyvo::Feature& feature, std::vector<SchemaFeature>& out);

}  // namespace zyvo::rt::impl
