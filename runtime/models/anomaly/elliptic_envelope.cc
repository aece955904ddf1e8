// Score of the elliptic envelope: the negated squared Mahalanobis distance to the centre.
#include <cmath>
#include <limits>

#include "runtime/core/thread_scratch.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {
namespace {

// dᵀ·I·d without the matrix, bit for bit what the product with a stored identity gives: row i of
// I·d is d_i plus terms 0 x d_j, which are zeros for finite d_j but NaN for an infinite or NaN
// one, so with two or more features a non-finite d_j makes the whole form NaN.
double identity_form(const ScratchBuffer<double>& d) {
  double total = 0.0;
  bool finite = true;
  for (const double v : d) {
    total += v * v;
    finite = finite && std::isfinite(v);
  }
  if (!finite && d.size() >= 2) return std::numeric_limits<double>::quiet_NaN();
  return total;
}

struct CentredRow;

}  // namespace

double AnomalyDetectionNode::Impl::elliptic_envelope_score(const double* row) const {
  if (n_features <= 0) return 0.0;
  const size_t n = static_cast<size_t>(n_features);
  ScratchBuffer<double> d = thread_scratch<double, CentredRow>(n);
  for (size_t j = 0; j < n; ++j) d[j] = row[j] - location[j];
  if (precision.empty()) return -identity_form(d);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    total += d[i] * dot_product(precision.data() + i * n, d.data(), n_features);
  }
  return -total;
}

}  // namespace zyvo::rt::impl
