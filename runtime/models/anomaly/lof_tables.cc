// The local outlier factor's load-time tables: every reference row's k-distance and density,
// found by one search of the other rows per row. The search compares blocks of rows against
// blocks of reference rows (the tiled squared distances for the Euclidean metric, four reference
// rows a vector for the Manhattan and Chebyshev ones), keeps only the candidates that can still be
// among the nearest (a sum of powers stops once it passes them), and selects in batches, so that
// its cost per pair is the distance and a comparison whatever order the rows come in. The results
// are those of knn and local_reachability_density row by row, bit for bit.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/cpu_time.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/anomaly/lof_distance.h"
#include "runtime/models/anomaly/lof_plain_distances.h"
#include "runtime/models/common/tiled_sums.h"

namespace zyvo::rt::impl {
namespace {

// Reference rows one tile of distances covers, and query rows a block holds at most.
constexpr int kChunkRows = kLofChunkRows;
constexpr int kBlockRows = 16;
// Candidates a block's selections hold together at most; a block of fewer rows keeps more
// neighbours each.
constexpr int64_t kBlockCandidates = int64_t{1} << 18;
// CPU time (ns) a block of the search may take beyond its steps uncharged: what a clock's reading,
// a small block's own setup and a busy or instrumented machine's slower steps cost, so that the
// charge of a small search does not depend on the clock. A block of a search large enough to
// matter takes milliseconds, and awkward values make it take several times that.
constexpr uint64_t kBlockTimeSlack = 1'000'000;
// Steps of a selection per candidate it ranks (a few passes of unpredictable comparisons).
constexpr uint64_t kSelectionSteps = 20;

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// Steps of a power (a term of a Minkowski sum of another exponent than 1, 2 and infinity, or its
// root).
constexpr uint64_t kPowerSteps = 20;

// Whether a sum of powers can stop early: an exponent from 1 to 64 (1 and 2 excepted, which take
// no power), for which the sum grows with each term and its root with the sum.
bool prunes_powers(double p) { return p > 1.0 && p <= 64.0 && p != 2.0; }

// A value that a sum of powers passes only when its root lies above `limit`: limit^p with a
// margin of 10^-9 (relative), far beyond the rounding of the two powers, or +infinity where the
// margin cannot be trusted (an infinite or NaN limit, limit^p not a normal number).
double power_bound(double limit, double p) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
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
    limit_ = std::numeric_limits<double>::infinity();
  }
  double limit() const { return limit_; }
  // The work of the selections since the last call, in the steps of lof_precompute_steps.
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
      steps_ += kSelectionSteps * count_;
      count_ = static_cast<size_t>(k_);
    }
    if (std::isnan(t)) {
      limit_ = std::numeric_limits<double>::infinity();
    } else if (!squared_) {
      limit_ = t;
    } else {
      // sqrt(s) <= t, rounded, needs s below (t + one unit)^2; one unit more absorbs the
      // rounding of the square.
      const double above = std::nextafter(t, std::numeric_limits<double>::infinity());
      limit_ = std::nextafter(above * above, std::numeric_limits<double>::infinity());
    }
  }

  int k_;
  bool squared_;
  std::vector<LofCandidate> buffer_;
  size_t count_ = 0;
  uint64_t steps_ = 0;
  bool selected_ = false;
  double limit_ = std::numeric_limits<double>::infinity();
};

// The search of the reference rows for a block of query rows that are reference rows themselves
// (each excluded from its own search).
class BlockSearch {
 public:
  BlockSearch(const AnomalyDetectionNode::Impl& lof, int k, int block_rows,
              const std::vector<std::vector<double>>& tails)
      : lof_(lof),
        d_(lof.n_features),
        euclidean_(lof.p == 2.0),
        pruned_(prunes_powers(lof.p)),
        tails_(tails),
        tile_(static_cast<size_t>(block_rows) * kChunkRows) {
    const int batch = std::max(k, 1024);
    for (int r = 0; r < block_rows; ++r) nearest_.emplace_back(k, batch, euclidean_);
  }

  // Calls found(row, neighbours, count) for every row of [first, first + rows); returns the
  // steps its selections took and the powers it counted.
  template <typename Found>
  uint64_t run(int first, int rows, Found&& found) {
    for (int r = 0; r < rows; ++r) nearest_[static_cast<size_t>(r)].reset();
    const int n = lof_.n_samples;
    const int chunks = (n + kChunkRows - 1) / kChunkRows;
    // Starting at the block's own chunk finds near rows first when the rows come in order, so
    // the limit tightens at once.
    const int start = first / kChunkRows;
    for (int step = 0; step < chunks; ++step) {
      const int chunk = (start + step) % chunks;
      const int begin = chunk * kChunkRows;
      const int count = std::min(kChunkRows, n - begin);
      distances(first, rows, chunk, begin, count);
      for (int r = 0; r < rows; ++r) {
        offer(r, first + r, begin, count);
        nearest_[static_cast<size_t>(r)].settle();
      }
    }
    uint64_t steps = std::exchange(power_steps_, 0);
    for (int r = 0; r < rows; ++r) {
      int count = 0;
      NearestK& nearest = nearest_[static_cast<size_t>(r)];
      const LofCandidate* neighbours = nearest.finish(count);
      steps += nearest.take_steps();
      found(first + r, neighbours, count);
    }
    return steps;
  }

 private:
  // tile_[r * kChunkRows + c]: the distance of query row first + r to reference row begin + c,
  // squared for the Euclidean metric.
  void distances(int first, int rows, int chunk, int begin, int count) {
    const double* reference = lof_.reference.data();
    const double* queries = reference + static_cast<size_t>(first) * d_;
    const double* block = reference + static_cast<size_t>(begin) * d_;
    if (euclidean_ && d_ < kTileLanes<double>) {
      // Fewer features than a vector step: squared_distance is one fused multiply-add a feature
      // in order, which these loops give for a whole tile at once.
      if (d_ == 1) return short_squares<1>(queries, rows, block, count);
      if (d_ == 2) return short_squares<2>(queries, rows, block, count);
      return short_squares<3>(queries, rows, block, count);
    }
    if (euclidean_) {
      tiled_squared_distances(queries, rows, block, count, d_,
                              tails_[static_cast<size_t>(chunk)].data(), tile_.data(), kChunkRows);
      return;
    }
    if (is_plain_exponent(lof_.p)) {
      return lof_plain_distances(queries, rows, d_, tails_[static_cast<size_t>(chunk)].data(),
                                 count, lof_.p == 1.0, tile_.data(), kChunkRows);
    }
    for (int r = 0; r < rows; ++r) {
      const double* q = queries + static_cast<size_t>(r) * d_;
      double* out = tile_.data() + static_cast<size_t>(r) * kChunkRows;
      const double bound = pruned_ ? power_bound(nearest_[static_cast<size_t>(r)].limit(), lof_.p)
                                   : std::numeric_limits<double>::infinity();
      for (int c = 0; c < count; ++c) {
        out[c] = bounded_minkowski(q, block + static_cast<size_t>(c) * d_, bound);
      }
    }
  }

  // minkowski(q, b, d_, p), or +infinity once the sum of the powers passes `bound`, where the
  // distance is sure to lie above the row's limit. Where sums stop early, counts the powers
  // past the first, which lof_precompute_steps counts for every pair.
  double bounded_minkowski(const double* q, const double* b, double bound) {
    const double p = lof_.p;
    double sum = 0.0;
    for (int j = 0; j < d_; ++j) {
      sum += std::pow(std::fabs(q[j] - b[j]), p);
      if (sum > bound) {
        power_steps_ += kPowerSteps * static_cast<uint64_t>(j);
        return std::numeric_limits<double>::infinity();
      }
    }
    if (pruned_) power_steps_ += kPowerSteps * static_cast<uint64_t>(d_);
    return std::pow(sum, 1.0 / p);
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
      nearest.add(euclidean_ ? std::sqrt(v) : v, index);
      limit = nearest.limit();
    }
  }

  const AnomalyDetectionNode::Impl& lof_;
  int d_;
  bool euclidean_;
  bool pruned_;
  // Per chunk: the Euclidean metric's tile tails, the plain metrics' rows feature by feature.
  const std::vector<std::vector<double>>& tails_;
  std::vector<double> tile_;
  std::vector<NearestK> nearest_;
  uint64_t power_steps_ = 0;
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

uint64_t lof_precompute_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors,
                              double p) {
  if (n_samples < 2 || n_features <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(n_samples);
  const uint64_t k = static_cast<uint64_t>(std::clamp<int64_t>(n_neighbors, 1, n_samples - 1));
  const uint64_t d = static_cast<uint64_t>(n_features);
  const uint64_t searches = lof_holds_neighbours(n_samples, n_neighbors) ? 1 : 2;
  // A pair: its comparison with the limit and its distance: a quarter step a term of the tiled
  // sums (Euclidean, Manhattan, Chebyshev), kPowerSteps a power (one a term and one for the
  // root). Where sums stop early, only the first power: the search counts the others it takes.
  uint64_t per_pair = 2;
  if (is_plain_exponent(p)) {
    per_pair = saturating_sum(per_pair, d / 4);
  } else if (prunes_powers(p)) {
    per_pair = saturating_sum(per_pair, kPowerSteps);
  } else {
    per_pair = saturating_sum(per_pair, saturating_product(kPowerSteps, d + 1));
  }
  const uint64_t pairs = saturating_product(n, n - 1);
  // A row: the sort of its k neighbours.
  const uint64_t per_row = saturating_product(k, 8 * std::bit_width(k));
  const uint64_t search =
      saturating_sum(saturating_product(pairs, per_pair), saturating_product(n, per_row));
  return saturating_product(search, searches);
}

bool lof_holds_neighbours(int64_t n_samples, int64_t n_neighbors) {
  const int64_t k = std::clamp<int64_t>(n_neighbors, 1, std::max<int64_t>(n_samples - 1, 1));
  return n_samples <= kLofHeldNeighbours / k;
}

uint64_t AnomalyDetectionNode::Impl::precompute_lof(ThreadPool* pool, uint64_t counted_steps) {
  const size_t n = static_cast<size_t>(std::max(0, n_samples));
  k_distance.assign(n, 0.0);
  lrd.assign(n, 0.0);
  if (n_features <= 0) {
    // Every distance is that of two empty rows, so each row's neighbours are the first k others,
    // all at that distance: every k-distance is it, and every density the same.
    const int k = std::min(n_neighbors, std::max(0, n_samples - 1));
    if (k < 1) return 0;
    const double d = minkowski(reference.data(), reference.data(), 0, p);
    const std::vector<int> idx(static_cast<size_t>(k), 0);
    const std::vector<double> dist(static_cast<size_t>(k), d);
    k_distance.assign(n, d);
    lrd.assign(n, density_of(idx, dist));
    return 0;
  }
  const int k = std::min(n_neighbors, n_samples - 1);
  if (k < 1) return 0;

  std::vector<std::vector<double>> tails;
  const bool plain = is_plain_exponent(p) && p != 2.0;
  if (p == 2.0 || plain) {
    for (int begin = 0; begin < n_samples; begin += kChunkRows) {
      const double* rows = reference.data() + static_cast<size_t>(begin) * n_features;
      const int count = std::min(kChunkRows, n_samples - begin);
      tails.push_back(plain ? lof_chunk_columns(rows, count, n_features)
                            : tile_tails(rows, count, n_features));
    }
  }
  const int block_rows = static_cast<int>(
      std::clamp<int64_t>(kBlockCandidates / (k + std::max(k, 1024)), 1, kBlockRows));
  const int blocks = (n_samples + block_rows - 1) / block_rows;
  // How many candidates pass the limit (and how many powers a sum takes before it stops) depends
  // on the rows' order, so that work is charged as it runs, and the search stops once it passes
  // its allowance. Awkward values (denormal differences or powers) make a step cost more than
  // the nanosecond it stands for, so a block that takes more CPU time than its steps (its share
  // of lof_precompute_steps and what it counted) and kBlockTimeSlack is charged the time beyond
  // them, a nanosecond a step.
  const bool hold = lof_holds_neighbours(n_samples, n_neighbors);
  const double fixed_per_row =
      static_cast<double>(lof_precompute_steps(n_samples, n_features, n_neighbors, p)) /
      (static_cast<double>(n_samples) * (hold ? 1 : 2));
  std::atomic<uint64_t> used{0};
  auto search = [&](auto&& found) {
    over_blocks(pool, blocks, [&](int first_block, int last_block) {
      BlockSearch searcher(*this, k, block_rows, tails);
      for (int b = first_block; b < last_block; ++b) {
        const int first = b * block_rows;
        const int rows = std::min(block_rows, n_samples - first);
        const uint64_t start = thread_cpu_nanoseconds();
        uint64_t steps = searcher.run(first, rows, found);
        const uint64_t taken = thread_cpu_nanoseconds() - start;
        const uint64_t paid = saturating_sum(saturating_sum(steps, kBlockTimeSlack),
                                             static_cast<uint64_t>(fixed_per_row * rows));
        if (taken > paid) steps = saturating_sum(steps, taken - paid);
        if (used.fetch_add(steps) + steps > counted_steps) {
          throw LofWorkExceeded(
              "zyvo: local outlier factor tables: the work the search counts as it runs passes "
              "its allowance of " +
              std::to_string(counted_steps) + " steps");
        }
      }
    });
  };

  // The densities need every k-distance, so they come after the first search: from the
  // neighbour lists it kept, or, when they would take too much memory, from a second search.
  std::vector<int> held_index(hold ? n * static_cast<size_t>(k) : 0);
  std::vector<double> held_distance(held_index.size());
  search([&](int row, const LofCandidate* neighbours, int count) {
    k_distance[static_cast<size_t>(row)] = count > 0 ? neighbours[count - 1].distance : 0.0;
    if (!hold) return;
    for (int j = 0; j < count; ++j) {
      const size_t at = static_cast<size_t>(row) * k + j;
      held_index[at] = neighbours[j].index;
      held_distance[at] = neighbours[j].distance;
    }
  });
  if (hold) {
    for (size_t i = 0; i < n; ++i) {
      lrd[i] = density_of(held_index.data() + i * k, held_distance.data() + i * k, k);
    }
    return used.load();
  }
  search([&](int row, const LofCandidate* neighbours, int count) {
    std::vector<int> idx(static_cast<size_t>(count));
    std::vector<double> dist(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) {
      idx[static_cast<size_t>(j)] = neighbours[j].index;
      dist[static_cast<size_t>(j)] = neighbours[j].distance;
    }
    lrd[static_cast<size_t>(row)] = density_of(idx, dist);
  });
  return used.load();
}

}  // namespace zyvo::rt::impl
