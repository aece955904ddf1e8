/*
 * Turns a finished block of row-major scores into the tensors a model node stores, and tells the
 * width of those outputs without scoring anything. publish_scores chooses between the
 * label-and-probabilities pair and the plain scatter by the number of names alone.
 * published_output mirrors that choice, so a change to what one writes has to be made in the other
 * too. No state is kept between calls.
 */
#include "runtime/models/common/classifier_outputs.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/node_io.h"

namespace zyvo::rt::impl {

// Both tensors are complete before either is moved into the store, and the labels are read from
// `scores`, not from the probabilities, so the order of the moves cannot change their values.
template <FloatOrDouble T>
void publish_classifier(ValueStore& store, const std::string& label_name,
                        const std::string& probability_name, const T* scores, int rows, int cols,
                        ClassifierStoreOrder order) {
  constexpr DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  Tensor labels = Tensor::uninitialized(DataType::INT64, rows, 1);
  auto* label = static_cast<int64_t*>(labels.mutable_data());
  Tensor probabilities;
  if (cols == 1) {
    probabilities = Tensor::uninitialized(type, rows, 2);
    T* p = static_cast<T*>(probabilities.mutable_data());
    for (int r = 0; r < rows; ++r) {
      const T score = scores[r];
      p[2 * r] = T(1) - score;
      p[2 * r + 1] = score;
      // A score of 0.5 gives [0.5, 0.5] and label 1; 0.25 gives [0.75, 0.25] and label 0.
      label[r] = score >= T(0.5) ? 1 : 0;
    }
  } else {
    probabilities = Tensor::uninitialized(type, rows, cols);
    // Widened before the product: 50000 rows of 50000 columns make 2.5 billion values, more than a
    // 32-bit int holds.
    const int64_t count = static_cast<int64_t>(rows) * cols;
    if (count > 0) {
      std::memcpy(probabilities.mutable_data(), scores, static_cast<size_t>(count) * sizeof(T));
    }
    for (int r = 0; r < rows; ++r) {
      const T* row = scores + static_cast<int64_t>(r) * cols;
      int best = 0;
      for (int j = 1; j < cols; ++j) {
        // Ties keep the earlier column: {0.2, 0.4, 0.4} gives label 1.
        if (row[j] > row[best]) best = j;
      }
      label[r] = best;
    }
  }
  if (order == ClassifierStoreOrder::kLabelsFirst) {
    store.values[label_name] = std::move(labels);
    store.values[probability_name] = std::move(probabilities);
  } else {
    store.values[probability_name] = std::move(probabilities);
    store.values[label_name] = std::move(labels);
  }
}

template void publish_classifier<float>(ValueStore&, const std::string&, const std::string&,
                                        const float*, int, int, ClassifierStoreOrder);
template void publish_classifier<double>(ValueStore&, const std::string&, const std::string&,
                                         const double*, int, int, ClassifierStoreOrder);

template <FloatOrDouble T>
void publish_scores(ValueStore& store, const std::vector<std::string>& names, const T* scores,
                    int rows, int cols, ClassifierStoreOrder order) {
  if (names.size() == 2) {
    publish_classifier(store, names[0], names[1], scores, rows, cols, order);
    return;
  }
  scatter_outputs(store, names, scores, rows, cols);
}

template void publish_scores<float>(ValueStore&, const std::vector<std::string>&, const float*, int,
                                    int, ClassifierStoreOrder);
template void publish_scores<double>(ValueStore&, const std::vector<std::string>&, const double*,
                                     int, int, ClassifierStoreOrder);

std::optional<BodyOutput> published_output(const std::vector<std::string>& names, size_t k,
                                           int cols) {
  if (k >= names.size()) return std::nullopt;
  if (names.size() == 2) {
    // Which tensor survives under a shared name depends on the store order, which is not known
    // here, so the width stays open.
    if (names[0] == names[1]) return BodyOutput{};
    return BodyOutput{k == 0 ? 1 : (cols == 1 ? 2 : cols)};
  }
  if (names.size() == 1) return BodyOutput{cols};
  // scatter_outputs stops at the last score column: with five names and three columns, k = 3 and k
  // = 4 get nothing.
  if (static_cast<int64_t>(k) >= cols) return std::nullopt;
  return BodyOutput{1};
}

std::optional<RowLaw> labels_and_scores_law(const NodeReads& reads, size_t k, int score_cols) {
  if (k >= 2) return std::nullopt;
  return model_body_law(reads, BodyOutput{k == 0 ? 1 : score_cols});
}

}  // namespace zyvo::rt::impl
