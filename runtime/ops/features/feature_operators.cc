#include "runtime/ops/features/feature_operators.h"

#include <string>

#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

void register_features(OperatorRegistry& registry) {
  const std::string feature = "zyvo.feature";
  registry.reg(feature, "StandardScaler", op_standard_scaler);
  registry.reg(feature, "MinMaxScaler", op_minmax_scaler);
  registry.reg(feature, "RobustScaler", op_robust_scaler);
  registry.reg(feature, "MaxAbsScaler", op_max_abs_scaler);
  registry.reg(feature, "Normalizer", op_normalizer);
  registry.reg(feature, "PowerTransformer", op_power_transformer);
  registry.reg(feature, "QuantileTransformer", op_quantile_transformer);
  registry.reg(feature, "SplineTransformer", op_spline_transformer);
  registry.reg(feature, "PolynomialFeatures", op_polynomial_features);

  // Operators that code values, then their second names.
  const std::string coding = "zyvo.feature";
  registry.reg(coding, "Binarizer", op_binarizer);
  registry.reg(coding, "Bucketizer", op_bucketizer);
  registry.reg(coding, "Discretizer", op_discretize);
  registry.reg(coding, "Imputer", op_simple_imputer);
  registry.reg(coding, "MissingIndicator", op_missing_indicator);
  registry.reg(coding, "OneHotEncoder", op_one_hot_encoder);
  registry.reg(coding, "OrdinalEncoder", op_ordinal_encoder);
  registry.reg(coding, "LabelEncoder", op_label_encoder);
  registry.reg(coding, "LabelBinarizer", op_label_binarizer);
  registry.reg(coding, "MultiLabelBinarizer", op_multi_label_binarizer);
  registry.reg(coding, "TargetEncoder", op_target_encoder);
  registry.reg(coding, "NormContinuous", op_norm_continuous);
  registry.reg(coding, "NormDiscrete", op_norm_discrete);
  registry.reg(coding, "MapValues", op_map_values);
  registry.reg(coding, "Binarize", op_binarizer);
  registry.reg(coding, "Discretize", op_discretize);
  registry.reg(coding, "Impute", op_simple_imputer);
  registry.reg(coding, "SimpleImputer", op_simple_imputer);
  registry.reg(coding, "LabelEncode", op_label_encoder);
  registry.reg(coding, "OneHotEncode", op_one_hot_encoder);
}

}  // namespace zyvo::rt::impl
