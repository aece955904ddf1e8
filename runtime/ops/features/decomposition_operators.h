// The decompositions and neighbour operators: the seven linear decompositions and kernel PCA of
// "zyvo.feature", the nearest-neighbour imputer, and the nearest-neighbour operator of "zyvo.ml".
// Internal to the operator family: only register_features enters them in the registry. Each call
// works on its own temporaries; safe on any number of threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/row_law.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/check_context.h"

namespace zyvo::rt::impl {

class ValueStore;

#define ZYVO_FEATURE_OP(name)                                                        \
  Status name(ValueStore& store, int n_rows, const std::vector<std::string>& inputs, \
              const std::vector<std::string>& outputs, const AttrMap& attrs)
ZYVO_FEATURE_OP(op_pca);
ZYVO_FEATURE_OP(op_factor_analysis);
ZYVO_FEATURE_OP(op_sparse_pca);
ZYVO_FEATURE_OP(op_truncated_svd);
ZYVO_FEATURE_OP(op_nmf);
ZYVO_FEATURE_OP(op_lda);
ZYVO_FEATURE_OP(op_fast_ica);
// The components (and FastICA's whitening) packed once at load.
Status prepare_components(const PrepareContext& node);
Status prepare_fast_ica(const PrepareContext& node);
ZYVO_FEATURE_OP(op_kernel_pca);
// Kernel PCA's dual coefficients packed once at load; its output row, one float per component.
Status prepare_kernel_pca(const PrepareContext& node);
uint64_t kernel_pca_row_bytes(const AttrMap& attrs, const ConstantMap& constants);
ZYVO_FEATURE_OP(op_knn_imputer);
ZYVO_FEATURE_OP(op_knn);
#undef ZYVO_FEATURE_OP

// Load-time checks of the tables a file fixes, whose refusals the runs meet with the same
// messages; with an input and an output: FastICA's components no wider than its whitening's rows,
// KernelPCA's fit_samples and dense dual_components whole, and its coefficients and row mean
// covering every fitted sample.
Status check_fast_ica(const CheckContext& node);
Status check_kernel_pca(const CheckContext& node);
// Load-time checks, which the runs call too; with an input and an output:
Status check_knn_imputer(const CheckContext& node);  // "train_features" named
// "train_features" and "train_targets" named, and with class probabilities, "n_classes" >= 1
Status check_knn(const CheckContext& node);

// KNN's row law: the predictions one row per row over inputs that are; the class probabilities
// (output 1) likewise, written by every run exactly when it gives them (a classifier with two
// outputs or more); nothing else is written.
std::optional<RowLaw> knn_rows(const AttrMap& attrs, const NodeReads& reads, size_t k);

}  // namespace zyvo::rt::impl
