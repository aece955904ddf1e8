// The numeric feature transforms of "zyvo.feature": scalers, normalizer, power, quantile and spline
// transformers, polynomial features. Internal to the operator family: only register_features
// enters them in the registry. Each call works on its own copies; safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/check_context.h"

namespace zyvo::rt::impl {

class ValueStore;

Status op_standard_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_minmax_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_robust_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_max_abs_scaler(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_normalizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_power_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_quantile_transformer(ValueStore& store, int n_rows,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const AttrMap& attrs);
// Refuses levels and references that fit none of X's columns (fewer references than levels), at
// load when both are the model's constants; its run checks the same.
Status check_quantile_transformer(const CheckContext& node);
Status op_spline_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs);
// Refuses a negative degree over knots that are the model's constants.
Status check_spline_transformer(const CheckContext& node);
Status op_polynomial_features(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, const AttrMap& attrs);
// A listed exponent constant's term list, made once at load.
Status prepare_polynomial_features(const PrepareContext& node);
// What its output takes per row: a double for each listed term, or for each term the degrees
// enumerate over the inputs' declared widths; nothing where neither is known at load.
uint64_t polynomial_row_bytes(const AttrMap& attrs, const ConstantMap& constants,
                              const std::vector<int64_t>& input_widths);

}  // namespace zyvo::rt::impl
