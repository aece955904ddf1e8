#include "runtime/models/anomaly/anomaly_node.h"

#include <string>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/node_io.h"

namespace zyvo::rt::impl {

double AnomalyDetectionNode::Impl::score_one(const double* row) const {
  switch (algorithm) {
    case AnomalyAlgorithm::ISOLATION_FOREST:
      return isolation_forest_score(row);
    case AnomalyAlgorithm::ONE_CLASS_SVM:
      return one_class_svm_score(row);
    case AnomalyAlgorithm::LINEAR_ONE_CLASS_SVM:
      return linear_one_class_svm_score(row);
    case AnomalyAlgorithm::LOCAL_OUTLIER_FACTOR:
      return local_outlier_factor_score(row);
    case AnomalyAlgorithm::ELLIPTIC_ENVELOPE:
      return elliptic_envelope_score(row);
  }
  return 0.0;
}

Status AnomalyDetectionNode::execute(ValueStore& store, int n) const {
  const Tensor X = gather_slots(store, inputs, n, DataType::FLOAT64);
  const Impl& impl = *impl_;
  // A forest reads only the columns it splits on, so a wider row serves it unchanged.
  const bool width_ok = impl.algorithm == AnomalyAlgorithm::ISOLATION_FOREST
                            ? X.cols >= impl.n_features
                            : X.cols == impl.n_features;
  if (!width_ok) {
    return Status(ErrorCode::INVALID_ARGUMENT,
                  "zyvo.ml/AnomalyDetection: input has " + std::to_string(X.cols) +
                      " features, model expects " + std::to_string(impl.n_features));
  }
  const auto* data = static_cast<const double*>(X.data());
  const size_t width = static_cast<size_t>(X.cols);
  std::vector<double> scores(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) scores[r] = impl.score_one(data + static_cast<size_t>(r) * width);

  std::vector<double> column(static_cast<size_t>(n));
  std::vector<std::string> one_name(1);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const AnomalyOutput kind = i < impl.outputs.size() ? impl.outputs[i] : AnomalyOutput::RAW_SCORE;
    for (int r = 0; r < n; ++r) {
      const double decision = scores[r] - impl.offset;
      switch (kind) {
        case AnomalyOutput::RAW_SCORE:
          column[r] = scores[r];
          break;
        case AnomalyOutput::DECISION:
          column[r] = decision;
          break;
        case AnomalyOutput::LABEL:
          column[r] = decision >= 0.0 ? 1.0 : -1.0;  // NaN fails the comparison: an outlier
          break;
      }
    }
    one_name[0] = outputs[i];
    scatter_outputs(store, one_name, column.data(), n, 1);
  }
  return Status();
}

}  // namespace zyvo::rt::impl
