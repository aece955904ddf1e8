// Score of the elliptic envelope: the negated squared Mahalanobis distance to the centre.
#include "runtime/core/thread_scratch.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {
namespace {

struct CentredRow;

}  // namespace

double AnomalyDetectionNode::Impl::elliptic_envelope_score(const double* row) const {
  if (n_features <= 0) return 0.0;
  const size_t n = static_cast<size_t>(n_features);
  ScratchBuffer<double> d = thread_scratch<double, CentredRow>(n);
  for (size_t j = 0; j < n; ++j) d[j] = row[j] - location[j];
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    total += d[i] * dot_product(precision.data() + i * n, d.data(), n_features);
  }
  return -total;
}

}  // namespace zyvo::rt::impl
