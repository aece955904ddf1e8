/*
 * Fills the operator registry with the feature, coding, decomposition and nearest-neighbour
 * operators. Each entry ties a domain and a name to the function that runs the operator and to a
 * rule for its row count; some add a check, a per-row byte estimate, a prepare step or a list of
 * stored tables. Nothing is computed here: the functions are only handed over for later use. Short
 * entries are filled by position, so the order of their values carries meaning, while entries that
 * skip several fields name them.
 */
#include "runtime/ops/features/feature_operators.h"

#include <string>

#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/row_bytes.h"
#include "runtime/ops/row_rules.h"

namespace zyvo::rt::impl {

// Positional entries read as run, rows, check, row_bytes, prepare. A function put in the wrong
// place would either fail to compile or, if the types agree, silently take on another role.
void register_features(OperatorRegistry& registry) {
  const std::string feature = "zyvo.feature";
  registry.reg(feature, "StandardScaler", {op_standard_scaler, rows_of_inputs});
  registry.reg(feature, "MinMaxScaler", {op_minmax_scaler, rows_of_inputs});
  registry.reg(feature, "RobustScaler", {op_robust_scaler, rows_of_inputs});
  registry.reg(feature, "MaxAbsScaler", {op_max_abs_scaler, rows_of_inputs});
  registry.reg(feature, "Normalizer", {op_normalizer, rows_of_inputs});
  registry.reg(feature, "PowerTransformer", {op_power_transformer, rows_of_inputs});
  // The third value is the check, and the fields left out after it keep their defaults.
  registry.reg(feature, "QuantileTransformer",
               {op_quantile_transformer, rows_of_inputs, check_quantile_transformer});
  registry.reg(feature, "SplineTransformer",
               {op_spline_transformer, rows_of_inputs, check_spline_transformer});
  // Named fields are used because this entry has neither a check nor a plain row_bytes. Its byte
  // estimate goes into row_bytes_over_widths instead, and designated initializers must follow the
  // order in which the fields are declared.
  registry.reg(feature, "PolynomialFeatures",
               {.run = op_polynomial_features,
                .rows = rows_of_inputs,
                .prepare = prepare_polynomial_features,
                .row_bytes_over_widths = polynomial_row_bytes,
                .stored_tables = {"powers"}});

  // Operators that code values, then their second names.
  const std::string coding = "zyvo.feature";
  // coding holds the same string as feature, so both groups enter one domain and their names must
  // be told apart within it.
  registry.reg(coding, "Binarizer", {op_binarizer, rows_of_inputs});
  registry.reg(coding, "Bucketizer", {op_bucketizer, rows_of_inputs_if_written});
  registry.reg(coding, "Discretizer", {op_discretize, rows_with_parameters});
  registry.reg(coding, "Imputer", {op_simple_imputer, rows_of_inputs});
  registry.reg(coding, "MissingIndicator", {op_missing_indicator, rows_of_inputs});
  // The nullptr fills the check position so that one_float_per_category lands in row_bytes.
  registry.reg(coding, "OneHotEncoder",
               {op_one_hot_encoder, rows_of_inputs, nullptr, one_float_per_category});
  registry.reg(coding, "OrdinalEncoder", {op_ordinal_encoder, rows_of_inputs});
  registry.reg(coding, "LabelEncoder", {op_label_encoder, rows_of_inputs});
  // Both label binarizers share the one_float_per_class estimate, but each brings its own check.
  registry.reg(
      coding, "LabelBinarizer",
      {op_label_binarizer, rows_with_parameters, check_label_binarizer, one_float_per_class});
  registry.reg(coding, "MultiLabelBinarizer",
               {op_multi_label_binarizer, rows_with_parameters, check_multi_label_binarizer,
                one_float_per_class});
  registry.reg(coding, "TargetEncoder", {op_target_encoder, rows_of_inputs});
  // The row rule belongs to the operator, not to the group: this entry uses rows_with_parameters
  // and NormDiscrete uses rows_of_inputs, so do not copy the rule from a neighbouring line.
  registry.reg(coding, "NormContinuous", {op_norm_continuous, rows_with_parameters});
  registry.reg(coding, "NormDiscrete", {op_norm_discrete, rows_of_inputs});
  registry.reg(coding, "MapValues", {op_map_values, rows_with_parameters});
  // The second names repeat the whole entry of the first, so a changed rule, check or estimate
  // must be made in both places; Discretize, for example, has to keep the rows_with_parameters of
  // Discretizer.
  registry.reg(coding, "Binarize", {op_binarizer, rows_of_inputs});
  registry.reg(coding, "Discretize", {op_discretize, rows_with_parameters});
  // Three names lead to op_simple_imputer, whose own errors say "zyvo.feature/Imputer" whichever
  // name the graph used.
  registry.reg(coding, "Impute", {op_simple_imputer, rows_of_inputs});
  registry.reg(coding, "SimpleImputer", {op_simple_imputer, rows_of_inputs});
  registry.reg(coding, "LabelEncode", {op_label_encoder, rows_of_inputs});
  registry.reg(coding, "OneHotEncode",
               {op_one_hot_encoder, rows_of_inputs, nullptr, one_float_per_category});

  // Decompositions and nearest neighbours.
  registry.reg(feature, "KNNImputer", {op_knn_imputer, rows_of_inputs, check_knn_imputer});
  // All five positions are given, with nullptr for the absent check. prepare_components also
  // serves FactorAnalysis, PCA, SparsePCA, NMF and LatentDirichletAllocation, so a change to it
  // reaches all six.
  registry.reg(
      feature, "TruncatedSVD",
      {op_truncated_svd, rows_of_inputs, nullptr, one_float_per_component, prepare_components});
  // Unlike the other linear decompositions here, this one has its own check and its own prepare
  // step.
  registry.reg(
      feature, "FastICA",
      {op_fast_ica, rows_of_inputs, check_fast_ica, one_float_per_component, prepare_fast_ica});
  registry.reg(
      feature, "FactorAnalysis",
      {op_factor_analysis, rows_of_inputs, nullptr, one_float_per_component, prepare_components});
  registry.reg(feature, "PCA",
               {op_pca, rows_of_inputs, nullptr, one_float_per_component, prepare_components});
  // The byte estimate is its own function rather than one_float_per_component, and dual_components
  // is listed as a stored table.
  registry.reg(feature, "KernelPCA",
               {.run = op_kernel_pca,
                .rows = rows_of_inputs,
                .check = check_kernel_pca,
                .row_bytes = kernel_pca_row_bytes,
                .prepare = prepare_kernel_pca,
                .stored_tables = {"dual_components"}});
  registry.reg(
      feature, "SparsePCA",
      {op_sparse_pca, rows_of_inputs, nullptr, one_float_per_component, prepare_components});
  registry.reg(feature, "NMF",
               {op_nmf, rows_of_inputs, nullptr, one_float_per_component, prepare_components});
  registry.reg(feature, "LatentDirichletAllocation",
               {op_lda, rows_of_inputs, nullptr, one_float_per_component, prepare_components});
  // The only entry outside "zyvo.feature", and the only one that takes its row count from
  // knn_rows.
  registry.reg("zyvo.ml", "KNN", {op_knn, knn_rows, check_knn});
}

}  // namespace zyvo::rt::impl
