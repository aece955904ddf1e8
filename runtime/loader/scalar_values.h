// Literal scalars of a model file (zyvo::Scalar) in their runtime form. Called by the loader's
// value, verification and node conversions and by the model-body converters while a model
// loads. Pure functions, safe from any thread.
#pragma once

#include "proto/zyvo.pb.h"
#include "runtime/expr/scalar_value.h"

namespace zyvo::rt::impl {

// The member that is set, with its kind; a scalar with no member set is DOUBLE 0.0.
ScalarVal scalar_val(const zyvo::Scalar& scalar);

// A scalar read as a number: BOOL 1 or 0, INT64 converted, FLOAT widened, DOUBLE as is,
// STRING NaN.
double scalar_as_double(const ScalarVal& value);

}  // namespace zyvo::rt::impl
