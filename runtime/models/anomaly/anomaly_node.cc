/*
 * Scores input rows with one of five anomaly detectors and tells the loader what that scoring
 * costs. execute gathers the inputs as doubles, checks the width, has score_rows fill one scratch
 * array block by block, and derives every output column from those scores, so a row is scored once
 * however many outputs are asked for. score_rows picks a block routine where the algorithm has one
 * and otherwise falls back to score_one. row_work prices a single row for run_work, and output_law
 * describes the outputs as one column wide.
 */
#include "runtime/models/anomaly/anomaly_node.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/slot_matrix.h"
#include "runtime/models/common/svm_kernel.h"

namespace zyvo::rt::impl {
namespace {

// Used only as a type argument that marks the scratch buffer in execute, so it needs no
// definition.
struct RowScores;

// Every support vector's terms (a quarter step each) and its kernel function.
uint64_t one_class_svm_row_steps(const AnomalyDetectionNode::Impl& impl) {
  // The division drops the remainder, so at four terms a step ten features count as two steps.
  // Negative sizes are raised to 0 first, as the cast would turn them into huge unsigned numbers.
  const uint64_t per_vector =
      kLofPairSteps + static_cast<uint64_t>(std::max(impl.n_features, 0)) / kLofTermsPerStep +
      kernel_function_steps(runtime_kernel(impl.kernel));
  // Saturates because a wrapped product could make an enormous model look cheap.
  return saturating_mul(static_cast<uint64_t>(std::max(impl.n_support, 0)), per_vector);
}

}  // namespace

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
  // Reached only when algorithm holds a value outside the enumeration.
  return 0.0;
}

void AnomalyDetectionNode::Impl::score_rows(const double* X, int rows, int width, double* scores,
                                            LofWorkMeter* meter) const {
  // The kernel rows and the search read rows of exactly n_features values.
  if (algorithm == AnomalyAlgorithm::ONE_CLASS_SVM && width == n_features) {
    one_class_svm_scores(X, rows, scores);
    return;
  }
  if (algorithm == AnomalyAlgorithm::LOCAL_OUTLIER_FACTOR && width == n_features) {
    local_outlier_factor_scores(X, rows, scores, meter);
    return;
  }
  // The stride is width, not n_features, because a forest may be given wider rows. The size_t cast
  // keeps the offset from overflowing: row 50000 of width 50000 starts at 2,500,000,000.
  for (int r = 0; r < rows; ++r) scores[r] = score_one(X + static_cast<size_t>(r) * width);
}

Status AnomalyDetectionNode::execute(ValueStore& store, int n) const {
  const SlotMatrix X(store, inputs, n, DataType::FLOAT64);
  const Impl& impl = *impl_;
  // A forest reads only the columns it splits on, so a wider row serves it unchanged.
  const bool width_ok = impl.algorithm == AnomalyAlgorithm::ISOLATION_FOREST
                            ? X.cols() >= impl.n_features
                            : X.cols() == impl.n_features;
  // Rejected before any output is stored. A forest that needs 5 columns accepts 7, while the other
  // detectors need exactly their own count.
  if (!width_ok) {
    return Status(ErrorCode::INVALID_ARGUMENT,
                  "zyvo.ml/AnomalyDetection: input has " + std::to_string(X.cols()) +
                      " features, model expects " + std::to_string(impl.n_features));
  }
  const size_t rows = static_cast<size_t>(X.rows());
  ScratchBuffer<double> scores = thread_scratch<double, RowScores>(rows);
  for_each_row_block<double>(X, [&](const double* block, int first, int count) {
    // Offsetting by first puts each block's scores at their rows' own positions; a block starting
    // at row 64 writes from scores[64].
    impl.score_rows(block, count, X.cols(), scores.data() + first, meter_);
  });

  for (size_t i = 0; i < outputs.size(); ++i) {
    // An output without a configured kind gets the raw score.
    const AnomalyOutput kind = i < impl.outputs.size() ? impl.outputs[i] : AnomalyOutput::RAW_SCORE;
    Tensor column_tensor = Tensor::uninitialized(DataType::FLOAT64, X.rows(), 1);
    auto* column = static_cast<double*>(column_tensor.mutable_data());
    for (size_t r = 0; r < rows; ++r) {
      // With a score of -0.4 and an offset of -0.5 the decision is 0.1 and the label 1; a score of
      // -0.7 gives -0.2 and -1.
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
    store.values[outputs[i]] = std::move(column_tensor);
  }
  return Status();
}

AnomalyDetectionNode::RowWork AnomalyDetectionNode::row_work() const {
  const Impl& impl = *impl_;
  RowWork work;
  // Only this detector has a second price, added for rows holding awkward values. The reference
  // rows' own awkward count is already part of the base steps.
  if (impl.algorithm == AnomalyAlgorithm::LOCAL_OUTLIER_FACTOR) {
    work.steps =
        lof_row_steps(impl.n_samples, impl.n_features, impl.n_neighbors, impl.p, impl.awkward_rows);
    work.awkward_steps = lof_awkward_row_steps(impl.n_samples, impl.n_features, impl.p);
    work.awkward = lof_awkward_values(impl.p);
  } else if (impl.algorithm == AnomalyAlgorithm::ONE_CLASS_SVM) {
    work.steps = one_class_svm_row_steps(impl);
  }
  // The other detectors read each of their parameters about once a row, which the loader counts
  // by their bytes.
  return work;
}

NodeWork AnomalyDetectionNode::run_work(const WorkReads& reads) const {
  return scored_rows(reads, outputs.size(), 1, row_work().steps);
}

std::optional<RowLaw> AnomalyDetectionNode::output_law(size_t k, const NodeReads& reads) const {
  // An index past the last output has no law to report.
  if (k >= outputs.size()) return std::nullopt;
  return model_body_law(reads, BodyOutput{1});
}

}  // namespace zyvo::rt::impl
