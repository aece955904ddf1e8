#include "runtime/models/anomaly/lof_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "runtime/core/working_memory.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/models/anomaly/detector_work.h"
#include "runtime/models/anomaly/lof_plain_distances.h"
#include "runtime/models/common/tiled_sums.h"

namespace zyvo::rt::impl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Reference rows one tile of distances covers, and query rows a block holds at most.
constexpr int kChunkRows = kLofChunkRows;
constexpr int kBlockRows = 16;
// Candidates a block's selections hold together at most; a block of fewer rows keeps more
// neighbours each.
constexpr int64_t kBlockCandidates = int64_t{1} << 18;

// What a pair of a Minkowski exponent above 1 (other than 2 and infinity) is bounded below by,
// from a vector kernel's value v of the pair: ||x||_p >= c ||x||_2 with c = min(1, d^(1/p - 1/2))
// (v is the square), and ||x||_p >= ||x||_inf; the second is the tighter from p = 4 on.
enum class Bound : uint8_t { kNone, kEuclidean, kChebyshev };

Bound bound_for(double p, int d) {
  if (is_plain_exponent(p) || !lof_bounds_powers(p, d)) return Bound::kNone;
  return p < 4.0 ? Bound::kEuclidean : Bound::kChebyshev;
}

enum class Kernel : uint8_t { kSquares, kPlain, kPowers };

Kernel kernel_for(double p) {
  if (p == 2.0) return Kernel::kSquares;
  return is_plain_exponent(p) ? Kernel::kPlain : Kernel::kPowers;
}

// Whether the layout of a chunk is tile tails (squares) or columns (plain sums and maxima).
bool uses_squares(double p, int d) {
  return kernel_for(p) == Kernel::kSquares || bound_for(p, d) == Bound::kEuclidean;
}
bool uses_columns(double p, int d) {
  const Bound bound = bound_for(p, d);
  return kernel_for(p) == Kernel::kPlain || bound == Bound::kChebyshev;
}

// When a pair is sure to lie beyond a row's limit by its kernel value: above cut(limit), and
// within [floor, ceiling], where the value bounds the distance as computed (no power of the
// terms that bound it underflows, no square overflowed), by `margin`, which the rounding of the
// bound and of the distance cannot bridge.
struct Pruning {
  Bound bound = Bound::kNone;
  double factor = 1.0;  // c^2 of the Euclidean bound
  double floor = kInf;
  double ceiling = kInf;
  double margin = 0.0;

  Pruning(double p, int d) : bound(bound_for(p, d)) {
    if (bound == Bound::kNone) return;
    margin = lof_bound_margin(p, d);
    // The least bound whose p-th power is normal: below it the powers of its terms may underflow.
    const double least = std::exp2(-1000.0 / p);
    switch (bound) {
      case Bound::kEuclidean:
        factor = p <= 2.0 ? 1.0 : std::pow(static_cast<double>(d), 2.0 / p - 1.0);
        floor = std::max(0x1p-900, least * least / factor);
        ceiling = 0x1p1000;
        break;
      case Bound::kChebyshev:
        floor = least;
        break;
      case Bound::kNone:
        break;
    }
  }

  double cut(double limit) const {
    if (bound == Bound::kNone || !(limit < kInf)) return kInf;
    const double keep = 1.0 - margin;
    const double cut =
        bound == Bound::kEuclidean ? limit * limit / (factor * keep * keep) : limit / keep;
    return std::max(cut, floor);
  }
  bool beyond(double value, double cut) const { return value > cut && value <= ceiling; }
};

// An order of kernel values with NaN after every number (a strict weak order for the selections).
bool smaller_bound(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Whether a sum of powers can stop early: for an exponent above 0 (1 and 2 excepted, which take
// no power) the sum grows with each term and its root with the sum; up to 64, its margin of 10^-9
// stays far above the rounding of the root.
bool prunes_powers(double p) { return p > 0.0 && p <= 64.0 && !is_plain_exponent(p); }

// A value that a sum of powers passes only when its root lies above `limit`: limit^p with a
// margin of 10^-9 (relative), far beyond the rounding of the two powers, or +infinity where the
// margin cannot be trusted (an infinite or NaN limit, limit^p not a normal number).
double power_bound(double limit, double p) {
  if (!(limit < kInf)) return kInf;
  const double bound = std::pow(limit, p) * (1.0 + 1e-9);
  return bound >= std::numeric_limits<double>::min() && bound < kInf ? bound : kInf;
}

// The k nearest of the candidates offered, in the order of `nearer`. Candidates gather in a
// buffer of k + batch entries; the k nearest are selected and the rest dropped when the first k
// have come, when the buffer is full, and after a tile (settle) once k more have come, so that
// each candidate costs a constant share of a selection and the limit tightens early. limit() is a
// value no nearer candidate exceeds (on the distance itself, or on its square for the Euclidean
// metric), so the caller skips the candidates above it without making candidates of them. It is
// +infinity while every candidate must be taken (fewer than k yet, or a NaN k-th); a NaN
// candidate is never above it and is taken.
class NearestK {
 public:
  NearestK(int k, int batch, bool squared)
      : k_(k), squared_(squared), buffer_(static_cast<size_t>(k) + batch) {}

  void reset() {
    count_ = 0;
    selected_ = false;
    limit_ = kInf;
  }
  double limit() const { return limit_; }
  // The steps of the selections since the last call.
  uint64_t take_steps() { return std::exchange(steps_, 0); }

  void add(double distance, int index) {
    buffer_[count_++] = {distance, index};
    if (count_ == buffer_.size() || (!selected_ && count_ == static_cast<size_t>(k_))) select();
  }

  void settle() {
    if (count_ >= 2 * static_cast<size_t>(k_)) select();
  }

  // The k nearest (or all, when fewer were offered) in ascending order.
  const LofCandidate* finish(int& count) {
    select();
    std::sort(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(count_), nearer);
    count = static_cast<int>(count_);
    return buffer_.data();
  }

 private:
  void select() {
    if (count_ < static_cast<size_t>(k_)) return;
    selected_ = true;
    const auto first = buffer_.begin();
    double t = 0.0;
    if (count_ == static_cast<size_t>(k_)) {
      // Nothing to drop: the k-th is the farthest.
      t = std::max_element(first, first + k_, nearer)->distance;
      steps_ += count_;
    } else {
      std::nth_element(first, first + (k_ - 1), first + static_cast<ptrdiff_t>(count_), nearer);
      t = buffer_[static_cast<size_t>(k_) - 1].distance;
      steps_ += kLofSelectionSteps * count_;
      count_ = static_cast<size_t>(k_);
    }
    if (std::isnan(t)) {
      limit_ = kInf;
    } else if (!squared_) {
      limit_ = t;
    } else {
      // sqrt(s) <= t, rounded, needs s below (t + one unit)^2; one unit more absorbs the
      // rounding of the square.
      const double above = std::nextafter(t, kInf);
      limit_ = std::nextafter(above * above, kInf);
    }
  }

  int k_;
  bool squared_;
  std::vector<LofCandidate> buffer_;
  size_t count_ = 0;
  uint64_t steps_ = 0;
  bool selected_ = false;
  double limit_ = kInf;
};

// The search for blocks of up to block_rows query rows, one block at a time.
class BlockSearch {
 public:
  BlockSearch(const AnomalyDetectionNode::Impl& lof, int k, int block_rows, LofWorkMeter* meter)
      : held_(held_bytes(lof.p, k, block_rows)),
        lof_(lof),
        k_(k),
        d_(lof.n_features),
        kernel_(kernel_for(lof.p)),
        pruning_(lof.p, lof.n_features),
        stops_early_(prunes_powers(lof.p)),
        awkward_term_(lof_awkward_values(lof.p)),
        prepaid_(pruning_.bound == Bound::kNone
                     ? (static_cast<uint64_t>(lof.n_features) + 1) * kLofPowerSteps
                     : 0),
        meter_(meter),
        tile_(static_cast<size_t>(block_rows) * kChunkRows),
        survivors_(kernel_ == Kernel::kPowers ? static_cast<size_t>(block_rows) * kChunkRows : 0),
        survivor_count_(static_cast<size_t>(block_rows)),
        query_prepaid_(static_cast<size_t>(block_rows)) {
    const int batch = std::max(k, 1024);
    for (int r = 0; r < block_rows; ++r) {
      nearest_.emplace_back(k, batch, kernel_ == Kernel::kSquares);
    }
  }

  // What a search of blocks of block_rows rows holds: its tile, its survivors and its candidates.
  static uint64_t held_bytes(double p, int k, int block_rows) {
    const uint64_t rows = static_cast<uint64_t>(block_rows);
    const uint64_t candidates = static_cast<uint64_t>(k) + static_cast<uint64_t>(std::max(k, 1024));
    return rows *
           (kChunkRows * (sizeof(double) + (kernel_for(p) == Kernel::kPowers ? sizeof(int) : 0)) +
            candidates * sizeof(LofCandidate));
  }

  // Calls found(r, neighbours, count) for every row r < rows of `queries`; with self_first >= 0
  // row r is reference row self_first + r, left out of its own search.
  template <typename Found>
  void run(const double* queries, int rows, int self_first, Found&& found) {
    for (int r = 0; r < rows; ++r) {
      nearest_[static_cast<size_t>(r)].reset();
      query_prepaid_[static_cast<size_t>(r)] = self_first >= 0 && awkward_row(self_first + r);
    }
    const int n = lof_.n_samples;
    const int chunks = (n + kChunkRows - 1) / kChunkRows;
    // Starting at the block's own chunk finds near rows first when the rows come in order, so
    // the limit tightens at once.
    const int start = self_first >= 0 ? self_first / kChunkRows : 0;
    for (int step = 0; step < chunks; ++step) {
      const int chunk = (start + step) % chunks;
      const int begin = chunk * kChunkRows;
      const int count = std::min(kChunkRows, n - begin);
      if (kernel_ == Kernel::kPowers) {
        if (pruning_.bound != Bound::kNone) kernel_values(queries, rows, chunk, count);
        gather_survivors(queries, rows, self_first, begin, count);
      } else {
        kernel_values(queries, rows, chunk, count);
        charge_selections();
      }
      for (int r = 0; r < rows; ++r) {
        const int self = self_first >= 0 ? self_first + r : -1;
        if (kernel_ == Kernel::kPowers) {
          offer_powers(queries + static_cast<size_t>(r) * d_, r, begin);
        } else {
          offer(r, self, begin, count);
        }
        nearest_[static_cast<size_t>(r)].settle();
      }
    }
    for (int r = 0; r < rows; ++r) {
      int count = 0;
      const LofCandidate* neighbours = nearest_[static_cast<size_t>(r)].finish(count);
      found(r, neighbours, count);
    }
    charge_selections();
  }

 private:
  bool awkward_row(int index) const {
    return !lof_.awkward.empty() && lof_.awkward[static_cast<size_t>(index)] != 0;
  }

  // tile_[r * kChunkRows + c]: the kernel's value of query row r against reference row begin +
  // c of the chunk: the square of their distance (Euclidean), the distance (Manhattan and
  // Chebyshev), or the value that bounds the distance of another exponent.
  void kernel_values(const double* queries, int rows, int chunk, int count) {
    const double* block = lof_.reference.data() + static_cast<size_t>(chunk) * kChunkRows * d_;
    const std::vector<double>& layout = lof_.search_layout[static_cast<size_t>(chunk)];
    if (uses_squares(lof_.p, d_) && d_ < kTileLanes<double>) {
      // Fewer features than a vector step: squared_distance is one fused multiply-add a feature
      // in order, which these loops give for a whole tile at once.
      if (d_ == 1) return short_squares<1>(queries, rows, block, count);
      if (d_ == 2) return short_squares<2>(queries, rows, block, count);
      return short_squares<3>(queries, rows, block, count);
    }
    if (uses_squares(lof_.p, d_)) {
      tiled_squared_distances(queries, rows, block, count, d_, layout.data(), tile_.data(),
                              kChunkRows);
      return;
    }
    const bool sum = kernel_ == Kernel::kPlain && lof_.p == 1.0;
    lof_plain_distances(queries, rows, d_, layout.data(), count, sum, tile_.data(), kChunkRows);
  }

  template <int D>
  void short_squares(const double* queries, int rows, const double* block, int count) {
    for (int r = 0; r < rows; ++r) {
      const double* q = queries + static_cast<size_t>(r) * D;
      double* out = tile_.data() + static_cast<size_t>(r) * kChunkRows;
      for (int c = 0; c < count; ++c) {
        double sum = 0.0;
        for (int j = 0; j < D; ++j) {
          const double diff = q[j] - block[static_cast<size_t>(c) * D + j];
          sum = std::fma(diff, diff, sum);
        }
        out[c] = sum;
      }
    }
  }

  void offer(int r, int self, int begin, int count) {
    NearestK& nearest = nearest_[static_cast<size_t>(r)];
    const double* values = tile_.data() + static_cast<size_t>(r) * kChunkRows;
    double limit = nearest.limit();
    for (int c = 0; c < count; ++c) {
      const double v = values[c];
      if (v > limit) continue;
      const int index = begin + c;
      if (index == self) continue;
      nearest.add(kernel_ == Kernel::kSquares ? std::sqrt(v) : v, index);
      limit = nearest.limit();
    }
  }

  // Lists, for every row of the block, the reference rows of the chunk that its limit does not
  // skip by their bound, and charges their powers (and the selections so far) before they run.
  void gather_survivors(const double* queries, int rows, int self_first, int begin, int count) {
    uint64_t steps = 0;
    for (int r = 0; r < rows; ++r) {
      const int self = self_first >= 0 ? self_first + r : -1;
      const double cut = pruning_.cut(nearest_[static_cast<size_t>(r)].limit());
      const double* values = tile_.data() + static_cast<size_t>(r) * kChunkRows;
      const double* q = queries + static_cast<size_t>(r) * d_;
      const bool prepaid_row = query_prepaid_[static_cast<size_t>(r)];
      int* survivors = survivors_.data() + static_cast<size_t>(r) * kChunkRows;
      int kept = 0;
      for (int c = 0; c < count; ++c) {
        if (begin + c == self || pruning_.beyond(values[c], cut)) continue;
        survivors[kept++] = c;
        if (meter_ != nullptr && !prepaid_row && !awkward_row(begin + c)) {
          steps += power_steps(q, reference_row(begin + c));
        }
      }
      survivor_count_[static_cast<size_t>(r)] = kept;
    }
    if (meter_ != nullptr) {
      for (int r = 0; r < rows; ++r) steps += nearest_[static_cast<size_t>(r)].take_steps();
      meter_->charge(steps);
    }
  }

  // The powers of one pair beyond what the count before the search holds for it: each term at
  // the awkward weight where its difference is awkward, else a power, and the root at the
  // awkward weight where any term was.
  uint64_t power_steps(const double* q, const double* b) const {
    uint64_t steps = 0;
    bool awkward = false;
    for (int j = 0; j < d_; ++j) {
      const bool term = awkward_term_(q[j] - b[j]);
      steps += term ? kLofAwkwardSteps : kLofPowerSteps;
      awkward = awkward || term;
    }
    steps += awkward ? kLofAwkwardSteps : kLofPowerSteps;
    return steps - prepaid_;
  }

  const double* reference_row(int index) const {
    return lof_.reference.data() + static_cast<size_t>(index) * d_;
  }

  void offer_powers(const double* q, int r, int begin) {
    NearestK& nearest = nearest_[static_cast<size_t>(r)];
    const double* values = tile_.data() + static_cast<size_t>(r) * kChunkRows;
    int* survivors = survivors_.data() + static_cast<size_t>(r) * kChunkRows;
    const int kept = survivor_count_[static_cast<size_t>(r)];
    if (pruning_.bound != Bound::kNone && kept > k_) {
      // The k of smallest bound first: their distances set a tight limit, which then skips most
      // of the others by their bound.
      std::nth_element(survivors, survivors + k_, survivors + kept,
                       [values](int a, int b) { return smaller_bound(values[a], values[b]); });
    }
    double limit = nearest.limit();
    double cut = pruning_.cut(limit);
    double bound = stops_early_ ? power_bound(limit, lof_.p) : kInf;
    for (int i = 0; i < kept; ++i) {
      const int c = survivors[i];
      if (pruning_.beyond(values[c], cut)) continue;
      const int index = begin + c;
      const double v = bounded_minkowski(q, reference_row(index), bound);
      if (v > limit) continue;
      nearest.add(v, index);
      if (nearest.limit() != limit) {
        limit = nearest.limit();
        cut = pruning_.cut(limit);
        bound = stops_early_ ? power_bound(limit, lof_.p) : kInf;
      }
    }
  }

  // minkowski(q, b, d_, p), or +infinity once the sum of the powers passes `bound`, where the
  // distance is sure to lie above the row's limit.
  double bounded_minkowski(const double* q, const double* b, double bound) const {
    const double p = lof_.p;
    double sum = 0.0;
    for (int j = 0; j < d_; ++j) {
      sum += std::pow(std::fabs(q[j] - b[j]), p);
      if (sum > bound) return kInf;
    }
    return std::pow(sum, 1.0 / p);
  }

  void charge_selections() {
    if (meter_ == nullptr) return;
    uint64_t steps = 0;
    for (NearestK& nearest : nearest_) steps += nearest.take_steps();
    if (steps > 0) meter_->charge(steps);
  }

  // Charged to the prediction's working memory, when one runs, before the buffers are made.
  WorkingMemoryCharge held_;
  const AnomalyDetectionNode::Impl& lof_;
  int k_;
  int d_;
  Kernel kernel_;
  Pruning pruning_;
  bool stops_early_;
  LofAwkward awkward_term_;
  // What the count before the search holds for each pair's powers: all of them at the power
  // weight where no bound skips pairs, none where one does.
  uint64_t prepaid_;
  LofWorkMeter* meter_;
  std::vector<double> tile_;
  std::vector<int> survivors_;
  std::vector<int> survivor_count_;
  std::vector<bool> query_prepaid_;
  std::vector<NearestK> nearest_;
};

// Runs task(first_block, last_block) over `blocks` blocks, spread over the pool's workers when
// there is one.
template <typename Task>
void over_blocks(ThreadPool* pool, int blocks, Task&& task) {
  const int parts = pool == nullptr ? 1 : std::min(blocks, 4 * std::max(1, pool->num_workers()));
  if (parts <= 1) {
    task(0, blocks);
    return;
  }
  pool->parallel_for(parts, [&](int i) {
    const int64_t begin = int64_t{blocks} * i / parts;
    const int64_t end = int64_t{blocks} * (i + 1) / parts;
    task(static_cast<int>(begin), static_cast<int>(end));
  });
}

}  // namespace

std::vector<std::vector<double>> lof_search_layout(const double* reference, int n_samples,
                                                   int n_features, double p) {
  std::vector<std::vector<double>> layout;
  if (n_features <= 0) return layout;
  const bool squares = uses_squares(p, n_features);
  const bool columns = uses_columns(p, n_features);
  for (int begin = 0; begin < n_samples; begin += kChunkRows) {
    const double* rows = reference + static_cast<size_t>(begin) * n_features;
    const int count = std::min(kChunkRows, n_samples - begin);
    if (squares) {
      layout.push_back(tile_tails(rows, count, n_features));
    } else if (columns) {
      layout.push_back(lof_chunk_columns(rows, count, n_features));
    } else {
      layout.emplace_back();
    }
  }
  return layout;
}

uint64_t lof_search_layout_bytes(int64_t n_samples, int64_t n_features, double p) {
  if (n_samples <= 0 || n_features <= 0) return 0;
  const uint64_t chunks = static_cast<uint64_t>((n_samples + kChunkRows - 1) / kChunkRows);
  const uint64_t d = static_cast<uint64_t>(n_features);
  if (uses_columns(p, static_cast<int>(std::min<int64_t>(n_features, INT32_MAX)))) {
    return chunks * d * kLofColumnStride * sizeof(double);
  }
  if (uses_squares(p, static_cast<int>(std::min<int64_t>(n_features, INT32_MAX)))) {
    return chunks * (kChunkRows / kTileGroup + 1) * kTileGroup *
           (d % kTileLanes<double>)*sizeof(double);
  }
  return 0;
}

void lof_search(const AnomalyDetectionNode::Impl& lof, const double* queries, int rows,
                int self_first, int k, ThreadPool* pool, LofWorkMeter* meter,
                const LofFound& found) {
  if (rows <= 0 || k < 1) return;
  const int block_rows = static_cast<int>(std::clamp<int64_t>(
      kBlockCandidates / (k + std::max(k, 1024)), 1, std::min(kBlockRows, rows)));
  const int blocks = (rows + block_rows - 1) / block_rows;
  over_blocks(pool, blocks, [&](int first_block, int last_block) {
    BlockSearch searcher(lof, k, block_rows, meter);
    for (int b = first_block; b < last_block; ++b) {
      const int first = b * block_rows;
      const int count = std::min(block_rows, rows - first);
      searcher.run(queries + static_cast<size_t>(first) * lof.n_features, count,
                   self_first >= 0 ? self_first + first : -1,
                   [&](int r, const LofCandidate* neighbours, int found_count) {
                     found(first + r, neighbours, found_count);
                   });
    }
  });
}

}  // namespace zyvo::rt::impl
