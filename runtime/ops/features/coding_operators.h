// The "zyvo.feature" operators that code values: binarizer, bucketizer and discretizer; simple
// imputer and missing indicator; label, ordinal, one-hot and target encoders; label binarizers;
// continuous and discrete normalisation and value maps. Registered by register_features only;
// stateless, safe on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/expr/attr_value.h"
#include "runtime/ops/check_context.h"
#include "runtime/ops/features/feature_frame.h"

namespace zyvo::rt::impl {

class ValueStore;

// The signature every operator function has (see OpFn); each name below declares one function.
// Each returns OK without writing when it has no input or no output name.
using CodingOperator = Status(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, const AttrMap& attrs);

CodingOperator op_binarizer;              // 1 above a threshold, else 0
CodingOperator op_bucketizer;             // bucket index among sorted boundaries
CodingOperator op_discretize;             // value of the first interval bin holding x
CodingOperator op_simple_imputer;         // NaN replaced by a constant or a per-column value
CodingOperator op_missing_indicator;      // 1.0 where a selected column is NaN
CodingOperator op_label_encoder;          // position in the column's label run
CodingOperator op_ordinal_encoder;        // position or fitted code, unknown value per column
CodingOperator op_one_hot_encoder;        // a block of 0/1 columns per column
CodingOperator op_target_encoder;         // fitted number per category
CodingOperator op_label_binarizer;        // one label per row against the class list
CodingOperator op_multi_label_binarizer;  // every value of a row against the class list
CodingOperator op_norm_continuous;        // piecewise-linear map through point pairs
CodingOperator op_norm_discrete;          // 1.0 where x equals "value"
CodingOperator op_map_values;             // lookup from keys to values

// The label binarizers' load-time checks: a STRING class list that the attribute names refuses
// the model.
Status check_label_binarizer(const CheckContext& node);
Status check_multi_label_binarizer(const CheckContext& node);

// A floating-point setting that may be written as FLOAT (its value narrowed to float) or INT (its
// integer converted to float); absent or of any other kind: `default_value`.
float float_or_int_setting(const AttrMap& attrs, const std::string& name, float default_value);

// An input read element by element as doubles: `values` is Parameter<double>(&value), the whole
// shape row-major with the values Tensor::get gives (STRING, FLOAT16 and unspecified elements
// read as 0). OK when the value has at least n_rows rows and `values` covers its whole shape,
// else INVALID_ARGUMENT under op_name naming the input.
Status require_whole_input(std::string_view op_name, const std::string& name, const Tensor& value,
                           const Parameter<double>& values, int n_rows);

}  // namespace zyvo::rt::impl
