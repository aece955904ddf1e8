// The label-and-probabilities pair that a model node with exactly two output names publishes:
// INT64 class labels under the first name and the class probabilities under the second, and the
// publish step around it. Shared by the tree-ensemble, linear, neural-network and SVM nodes.
// Stateless; touches only the given store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/float_or_double.h"
#include "runtime/graph/row_law.h"

namespace zyvo::rt::impl {

class ValueStore;

// Which of the two tensors is moved into the store first. When both names are equal, the one
// stored second is what remains: tree ensembles keep the probabilities, the other models the label.
enum class ClassifierStoreOrder { kLabelsFirst, kProbabilitiesFirst };

// From the row-major rows x cols scores (already post-transformed):
// - cols == 1: probabilities rows x 2 [1 - p, p], label 1 when p >= 0.5, else 0 (NaN gives 0);
// - otherwise: probabilities are a copy of the scores, label the column of the first maximum (a
//   later value wins only when strictly greater, so NaN never wins unless it stands first; an
//   empty row gives 0).
// Probabilities are FLOAT32 for float and FLOAT64 for double; labels are INT64 rows x 1. Each
// replaces a value of the same name in the store's own values.
template <FloatOrDouble T>
void publish_classifier(ValueStore& store, const std::string& label_name,
                        const std::string& probability_name, const T* scores, int rows, int cols,
                        ClassifierStoreOrder order);

// A model node's scores into its outputs: with exactly two names the classifier pair
// (publish_classifier in `order`), with any other count the scores through scatter_outputs.
template <FloatOrDouble T>
void publish_scores(ValueStore& store, const std::vector<std::string>& names, const T* scores,
                    int rows, int cols, ClassifierStoreOrder order);

// What publish_scores writes under names[k] from `cols` score columns: the label (one column) and
// the probabilities (two columns from one score, else `cols`) of the pair, the whole block under
// a single name, or column k where there is one; null where it writes nothing. A width is not
// fixed where two of the pair's names are one.
std::optional<BodyOutput> published_output(const std::vector<std::string>& names, size_t k,
                                           int cols);

// The law of output k of a body that writes its labels (one column) under output 0 and its
// `score_cols` scores under output 1, and nothing else.
std::optional<RowLaw> labels_and_scores_law(const NodeReads& reads, size_t k, int score_cols);

}  // namespace zyvo::rt::impl
