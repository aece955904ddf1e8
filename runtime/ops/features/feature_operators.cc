#include "runtime/ops/features/feature_operators.h"

#include <string>

#include "runtime/ops/features/decomposition_operators.h"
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
  // Decompositions and nearest neighbours.
  registry.reg(feature, "KNNImputer", op_knn_imputer);
  registry.reg(feature, "TruncatedSVD", op_truncated_svd);
  registry.reg(feature, "FastICA", op_fast_ica);
  registry.reg(feature, "FactorAnalysis", op_factor_analysis);
  registry.reg(feature, "PCA", op_pca);
  registry.reg(feature, "KernelPCA", op_kernel_pca);
  registry.reg(feature, "SparsePCA", op_sparse_pca);
  registry.reg(feature, "NMF", op_nmf);
  registry.reg(feature, "LatentDirichletAllocation", op_lda);
  registry.reg("zyvo.ml", "KNN", op_knn);
}

}  // namespace zyvo::rt::impl
