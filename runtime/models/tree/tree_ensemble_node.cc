/*
 * Connects the tree engines to the graph: a run gathers the node's input columns into one tensor
 * of the engine's element type, scores all rows into scratch memory and publishes the result to
 * the value store. The engine owns a prepared copy of the model and checks row width before
 * handing over to the predictor. Narrow rows are caught twice: the node returns a status for them,
 * while a direct call to the engine throws.
 */
#include "runtime/models/tree/tree_ensemble_node.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/core/block_budget.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/expr/column_rename.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/classifier_outputs.h"
#include "runtime/models/common/node_io.h"
#include "runtime/models/tree/tree_block_walk.h"
#include "runtime/models/tree/tree_engine.h"
#include "runtime/models/tree/tree_predict.h"

namespace zyvo::rt::impl {
namespace {

// Leaves have negative split features and so never raise the width above 0. The sum is done in 64
// bits so that the largest int32 feature cannot overflow.
template <FloatOrDouble T>
int64_t largest_split_feature_plus_one(const TreeEnsembleModel<T>& model) {
  int64_t width = 0;
  for (const FlatTree<T>& tree : model.trees) {
    for (int32_t feature : tree.split_feature)
      width = std::max<int64_t>(width, int64_t{feature} + 1);
  }
  return width;
}

// Tag type that keys the scratch buffer below; it is only named, so it needs no definition.
struct EnsembleScores;

// Scores the rows into per-thread scratch (the driver sets every score before adding to it) and
// publishes them, labels first: when both names are the same, the probabilities are what remains.
template <FloatOrDouble T>
Status score_and_publish(const TreeEnsembleNode& node, ValueStore& store, const Tensor& X, int n) {
  // An empty batch skips the width check below, as it has no row that could be too narrow.
  const int c = node.impl().n_outputs();
  // The gathered width is the rows' own, also when it is 0, which compute() would read as "as
  // wide as the model". Too narrow rows are the request's, refused as every model body refuses
  // them.
  if (n > 0 && X.cols < node.impl().required_width()) {
    return Status(ErrorCode::INVALID_ARGUMENT,
                  "zyvo: tree ensemble input has " + std::to_string(X.cols) +
                      " features, model expects " + std::to_string(node.impl().required_width()));
  }
  // Negative counts are clamped before the cast, which would otherwise turn them into huge sizes.
  ScratchBuffer<T> scores = thread_scratch<T, EnsembleScores>(static_cast<size_t>(n > 0 ? n : 0) *
                                                              static_cast<size_t>(c > 0 ? c : 0));
  node.impl().compute(X.data(), X.cols, n, scores.data(), &store);
  publish_scores(store, node.outputs, static_cast<const T*>(scores.data()), n, c,
                 ClassifierStoreOrder::kLabelsFirst);
  return Status();
}

}  // namespace

template <FloatOrDouble T>
TreeEnsembleImplT<T>::TreeEnsembleImplT(const TreeEnsembleModel<T>& model) : model_(model) {
  prepare_tree_ensemble_model(model_);
  required_width_ = largest_split_feature_plus_one(model_);
}

template <FloatOrDouble T>
void TreeEnsembleImplT<T>::rewrite_predicate_columns(
    const std::function<std::string(const std::string&)>& rename) {
  // Only the predicates are replaced; their node keys stay, so the flags, aos copies and forest
  // made at construction still hold.
  for (FlatTree<T>& tree : model_.trees) {
    for (auto& [node, pred] : tree.complex_predicates) pred = rename_pred_columns(pred, rename);
  }
}

template <FloatOrDouble T>
int TreeEnsembleImplT<T>::walk_block_rows() const {
  return ensemble_block_rows(model_, model_.n_features);
}

template <FloatOrDouble T>
DataType TreeEnsembleImplT<T>::dtype() const {
  return sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
}

template <FloatOrDouble T>
void TreeEnsembleImplT<T>::compute(const void* X, int stride, int rows, void* out,
                                   const ValueStore* store) const {
  // Only the check uses this resolved width; predict_impl receives the raw stride and applies the
  // same fallback. If the largest split feature is 6, the required width is 7 and a stride of 5
  // throws.
  const int64_t width = stride > 0 ? stride : model_.n_features;
  if (rows > 0 && width < required_width_) {
    throw std::runtime_error("zyvo: tree ensemble input has " + std::to_string(width) +
                             " features, model expects " + std::to_string(required_width_));
  }
  predict_impl(model_, static_cast<const T*>(X), rows, static_cast<T*>(out), store, stride, pool_);
}

Status TreeEnsembleNode::execute(ValueStore& store, int n) const {
  // The inputs are gathered in the engine's own type, and the template argument below must match
  // it, because compute() casts its untyped pointers to that type.
  const DataType type = impl_->dtype();
  const Tensor X = gather_slots(store, inputs, n, type);
  return type == DataType::FLOAT64 ? score_and_publish<double>(*this, store, X, n)
                                   : score_and_publish<float>(*this, store, X, n);
}

std::unique_ptr<TreeEnsembleNode::Impl> make_tree_ensemble_impl(
    const TreeEnsembleModel<float>& model) {
  return std::make_unique<TreeEnsembleImplT<float>>(model);
}

std::unique_ptr<TreeEnsembleNode::Impl> make_tree_ensemble_impl_f64(
    const TreeEnsembleModel<double>& model) {
  return std::make_unique<TreeEnsembleImplT<double>>(model);
}

// Both engines are instantiated here because their member bodies are not in the header.
template class TreeEnsembleImplT<float>;
template class TreeEnsembleImplT<double>;

int TreeEnsembleNode::wanted_block_rows() const {
  const int rows = impl_->walk_block_rows();
  // A block of exactly kMaxBlockRows rows also yields 0; only a larger one is requested.
  return rows > kMaxBlockRows ? rows : 0;
}

std::optional<RowLaw> TreeEnsembleNode::output_law(size_t k, const NodeReads& reads) const {
  return model_body_law(reads, published_output(outputs, k, impl_->n_outputs()));
}

}  // namespace zyvo::rt::impl
