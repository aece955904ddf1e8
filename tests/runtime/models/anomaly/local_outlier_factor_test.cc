// Local outlier factor: the neighbour search (clamped k, ties to the lower index, NaN last,
// exclusion), the Minkowski distances, the precomputed tables and the score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "anomaly_test_util.h"
#include "runtime/graph/thread_pool.h"

namespace local_outlier_factor_test {
namespace {

using zyvo::rt::impl::make_local_outlier_factor_node;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference rows scaled by `scale` (2^-1060 makes them denormal).
std::vector<double> normal_rows(int samples, int features, double scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value(0, 1);
  std::vector<double> rows(static_cast<size_t>(samples) * features);
  for (double& v : rows) v = value(rng) * scale;
  return rows;
}

TEST(LocalOutlierFactorTest, PrecomputesWithOneNeighbourFewerThanScoring) {
  // Rows 0, 1, 3 on a line, n_neighbors 5: two neighbours per reference row, three per query.
  const auto node = make_local_outlier_factor_node({0, 1, 3}, 3, 1, 5, "euclidean", 2.0, 0.0, {});
  const auto& lof = record_of(node);
  EXPECT_EQ(lof.k_distance, (std::vector<double>{3, 2, 3}));
  // reach(i -> j) = max(d, k_distance[j]); lrd = 1 / (mean + 1e-10).
  const std::vector<double> lrd = {1.0 / (2.5 + 1e-10), 1.0 / (3.0 + 1e-10), 1.0 / (2.5 + 1e-10)};
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(lof.lrd[i], lrd[i]) << i;
  std::vector<int> idx;
  std::vector<double> dist;
  const double query[] = {0.9};
  lof.knn(query, -1, idx, dist);
  EXPECT_EQ(idx, (std::vector<int>{1, 0, 2}));
  const double l = 1.0 / ((3.0 + 2.0 + 3.0) / 3.0 + 1e-10);
  EXPECT_DOUBLE_EQ(lof.local_reachability_density(query, -1), l);
  EXPECT_DOUBLE_EQ(lof.score_one(query), -(lrd[0] + lrd[1] + lrd[2]) / (3.0 * l));
}

TEST(LocalOutlierFactorTest, NeighbourOrderIsTotal) {
  struct Case {
    std::string what;
    std::vector<double> reference;  // one feature per row
    double query;
    int exclude;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"equal distances keep the lower index", {2, 0, 2, 0}, 1.0, -1, {0, 1, 2, 3}},
      {"NaN distances rank last", {kNaN, 5, kNaN, 1}, 0.0, -1, {3, 1, 0, 2}},
      {"the excluded row is left out", {1, 2, 3}, 1.0, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.reference.size());
    const auto node = make_local_outlier_factor_node(c.reference, n, 1, 10, "", 2.0, 0.0, {});
    std::vector<int> idx;
    std::vector<double> dist;
    record_of(node).knn(&c.query, c.exclude, idx, dist);
    EXPECT_EQ(idx, c.order) << c.what;
  }
}

TEST(LocalOutlierFactorTest, DistanceFollowsTheMinkowskiExponent) {
  struct Case {
    std::string metric;
    double p;
    double distance;  // from (0, 0) to (3, 4)
  };
  const Case cases[] = {
      {"euclidean", 7.0, 5.0},  {"manhattan", 2.0, 7.0},
      {"l1", 2.0, 7.0},         {"minkowski", 3.0, std::pow(91.0, 1.0 / 3.0)},
      {"chebyshev", kInf, 4.0}, {"minkowski", -kInf, 4.0},
  };
  for (const Case& c : cases) {
    const auto node = make_local_outlier_factor_node({3, 4}, 1, 2, 1, c.metric, c.p, 0.0, {});
    std::vector<int> idx;
    std::vector<double> dist;
    const double query[] = {0, 0};
    record_of(node).knn(query, -1, idx, dist);
    ASSERT_EQ(dist.size(), 1u);
    EXPECT_DOUBLE_EQ(dist[0], c.distance) << c.metric;
  }
}

TEST(LocalOutlierFactorTest, DegenerateReferencesScoreZeroOrFinite) {
  const double query[] = {1.0};
  // No reference rows: no neighbours, score 0.
  EXPECT_EQ(
      record_of(make_local_outlier_factor_node({}, 0, 1, 3, "", 2.0, 0.0, {})).score_one(query),
      0.0);
  // Duplicate rows: every reach distance 0 keeps the density finite, the score -1.
  const auto dup = make_local_outlier_factor_node({1, 1, 1}, 3, 1, 2, "", 2.0, 0.0, {});
  EXPECT_DOUBLE_EQ(record_of(dup).score_one(query), -1.0);
  // A NaN query stays finite.
  const double nan_query[] = {kNaN};
  EXPECT_TRUE(std::isfinite(record_of(dup).score_one(nan_query)));
}

TEST(LocalOutlierFactorTest, TablesWithoutFeaturesAreWhatTheSearchGives) {
  // Filled without a search, the tables must hold what knn and the density give for each row:
  // every distance is that of two empty rows (0, or for p < 0 infinity, for a NaN p NaN).
  struct Case {
    int samples, neighbours;
    double p;
  };
  const Case cases[] = {{0, 3, 2.0},  {1, 3, 2.0}, {2, 1, 2.0},  {5, 2, 2.0},  {5, 10, 1.0},
                        {6, 3, kInf}, {6, 3, 3.0}, {6, 3, -1.0}, {6, 3, kNaN}, {7, 6, 0.5}};
  for (const Case& c : cases) {
    const auto node =
        make_local_outlier_factor_node({}, c.samples, 0, c.neighbours, "", c.p, 0, {});
    const auto& lof = record_of(node);
    ASSERT_EQ(lof.k_distance.size(), static_cast<size_t>(c.samples));
    ASSERT_EQ(lof.lrd.size(), static_cast<size_t>(c.samples));
    for (int i = 0; i < c.samples; ++i) {
      std::vector<int> idx;
      std::vector<double> dist;
      lof.knn(nullptr, i, idx, dist);
      const double k_distance = dist.empty() ? 0.0 : dist.back();
      const double lrd = lof.local_reachability_density(nullptr, i);
      const std::string what = std::to_string(c.samples) + " samples, k " +
                               std::to_string(c.neighbours) + ", p " + std::to_string(c.p);
      EXPECT_EQ(std::memcmp(&lof.k_distance[i], &k_distance, sizeof(double)), 0) << what;
      EXPECT_EQ(std::memcmp(&lof.lrd[i], &lrd, sizeof(double)), 0) << what;
    }
  }
}

// The tables hold, row by row, what the search and the density of a single row give (the
// definition the scoring path also follows), bit for bit: over every metric, neighbour counts from
// 1 to every other row, rows in random order, sorted, with duplicates, ties and NaNs, rows of
// every magnitude (whose squares overflow, whose powers underflow, denormal ones), features
// below and above a vector step, one search and two, one thread and several.
TEST(LocalOutlierFactorTest, TablesAreWhatEachRowsSearchGives) {
  struct Case {
    const char* what;
    int samples, features, neighbours;
    double p;
    // "random", "sorted", "lattice" (ties), "duplicates", "nan", "magnitudes" (rows scaled
    // in turn by 1, 1e150, 1e-130, 1e-6 and 1e-310: squares that pass 2^1000, cubes and 64th
    // powers that underflow where the squares do not, denormals)
    const char* layout;
  };
  const Case cases[] = {
      {"random, one feature", 1100, 1, 20, 2.0, "random"},
      {"random, three features", 900, 3, 7, 2.0, "random"},
      {"random, nine features (tiled)", 800, 9, 20, 2.0, "random"},
      {"sorted", 1100, 1, 20, 2.0, "sorted"},
      {"lattice ties", 1000, 1, 20, 2.0, "lattice"},
      {"duplicates", 800, 2, 5, 2.0, "duplicates"},
      {"NaN rows", 800, 2, 15, 2.0, "nan"},
      {"one neighbour", 700, 2, 1, 2.0, "random"},
      {"most of the rows", 800, 1, 600, 2.0, "random"},
      {"every other row", 600, 2, 599, 2.0, "sorted"},
      {"more neighbours than rows", 300, 2, 5000, 2.0, "random"},
      {"manhattan", 700, 3, 20, 1.0, "random"},
      {"manhattan, one feature", 1100, 1, 20, 1.0, "random"},
      {"manhattan, nine features, NaN rows", 700, 9, 20, 1.0, "nan"},
      {"chebyshev", 700, 3, 20, kInf, "lattice"},
      {"chebyshev, five features, NaN rows", 700, 5, 12, kInf, "nan"},
      {"chebyshev, duplicates", 600, 2, 5, -kInf, "duplicates"},
      {"p = 3", 600, 2, 20, 3.0, "random"},
      {"p = 3, six features (sums stop early)", 900, 6, 20, 3.0, "random"},
      {"p = 3, NaN rows", 600, 4, 20, 3.0, "nan"},
      {"p = 1.5, sorted", 800, 3, 20, 1.5, "sorted"},
      {"p = 64, lattice ties", 600, 3, 20, 64.0, "lattice"},
      {"p = 0.5, NaN rows", 600, 2, 10, 0.5, "nan"},
      {"euclidean, every magnitude", 700, 5, 20, 2.0, "magnitudes"},
      {"chebyshev, every magnitude", 700, 5, 20, kInf, "magnitudes"},
      {"p = 3, every magnitude", 700, 5, 20, 3.0, "magnitudes"},
      {"p = 1.5, every magnitude", 600, 5, 20, 1.5, "magnitudes"},
      {"p = 64, every magnitude", 600, 5, 20, 64.0, "magnitudes"},

      {"two searches", 2900, 1, 2899, 2.0, "random"},
  };
  zyvo::rt::impl::ThreadPool pool(4);
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<unsigned>(c.samples + c.features));
    std::normal_distribution<double> normal(0, 1);
    const std::string layout = c.layout;
    std::vector<double> reference(static_cast<size_t>(c.samples) * c.features);
    for (size_t i = 0; i < reference.size(); ++i) {
      const size_t row = i / static_cast<size_t>(c.features);
      if (layout == "lattice") {
        reference[i] = 0.5 * static_cast<double>(row % 97);
      } else if (layout == "duplicates") {
        reference[i] = static_cast<double>(row % 40);
      } else if (layout == "sorted") {
        reference[i] = 0.01 * static_cast<double>(row) + 0.001 * static_cast<double>(i % 3);
      } else if (layout == "magnitudes") {
        constexpr double kScales[] = {1.0, 1e150, 1e-130, 1e-6, 1e-310};
        reference[i] = normal(rng) * kScales[row % 5];
      } else {
        reference[i] = normal(rng);
        if (layout == "nan" && row % 13 == 0) reference[i] = kNaN;
      }
    }
    const std::string what = std::string(c.what) + ", p " + std::to_string(c.p);
    const bool two_searches = c.samples == 2900;
    ASSERT_EQ(zyvo::rt::impl::lof_holds_neighbours(c.samples, c.neighbours), !two_searches) << what;
    const auto serial = make_local_outlier_factor_node(reference, c.samples, c.features,
                                                       c.neighbours, "", c.p, 0.0, {});
    const auto threaded =
        make_local_outlier_factor_node(reference, c.samples, c.features, c.neighbours, "", c.p, 0.0,
                                       {}, two_searches ? nullptr : &pool);
    const auto& lof = record_of(serial);
    const auto& other = record_of(threaded);
    // Every row of the small sets, every 97th of the large one.
    const int stride = two_searches ? 97 : 1;
    for (int i = 0; i < c.samples; i += stride) {
      const double* row = lof.reference.data() + static_cast<size_t>(i) * c.features;
      std::vector<int> idx;
      std::vector<double> dist;
      lof.knn(row, i, idx, dist);
      const double k_distance = dist.empty() ? 0.0 : dist.back();
      const double lrd = lof.local_reachability_density(row, i);
      ASSERT_EQ(std::memcmp(&lof.k_distance[i], &k_distance, sizeof(double)), 0)
          << what << ": row " << i << " " << lof.k_distance[i] << " " << k_distance;
      ASSERT_EQ(std::memcmp(&lof.lrd[i], &lrd, sizeof(double)), 0)
          << what << ": row " << i << " " << lof.lrd[i] << " " << lrd;
    }
    EXPECT_EQ(std::memcmp(lof.k_distance.data(), other.k_distance.data(),
                          lof.k_distance.size() * sizeof(double)),
              0)
        << what;
    EXPECT_EQ(std::memcmp(lof.lrd.data(), other.lrd.data(), lof.lrd.size() * sizeof(double)), 0)
        << what;
  }
}

// Rows scored in blocks (score_rows, the node's path: the blocked search) get score_one's bits,
// over every metric kind, exponents with and without a bound, neighbour counts from 1 to more
// than the rows, and query rows near the reference, far from it (where no bound skips a pair),
// equal to reference rows, on ties, with NaNs and of every magnitude. What the search counts as it
// runs is the same however the rows are cut into calls.
TEST(LocalOutlierFactorTest, BlocksOfRowsScoreAsScoreOneDoes) {
  struct Case {
    const char* what;
    int samples, features, neighbours;
    double p;
  };
  const Case cases[] = {
      {"euclidean, one feature", 700, 1, 20, 2.0},
      {"euclidean, nine", 600, 9, 20, 2.0},
      {"manhattan", 600, 3, 20, 1.0},
      {"chebyshev", 600, 5, 12, kInf},
      {"p = 3", 700, 6, 20, 3.0},
      {"p = 1.5", 600, 3, 7, 1.5},
      {"p = 0.5", 500, 4, 20, 0.5},
      {"p = 64", 500, 3, 20, 64.0},
      {"p = -1, no bound", 300, 3, 5, -1.0},
      {"p = 3, one neighbour", 500, 4, 1, 3.0},
      {"p = 3, more than the rows", 200, 2, 300, 3.0},
      {"p = 3, 600 of 700", 700, 2, 600, 3.0},
  };
  constexpr int kQueries = 90;
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + ", p " + std::to_string(c.p);
    std::mt19937 rng(static_cast<unsigned>(c.samples * 7 + c.features));
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> reference(static_cast<size_t>(c.samples) * c.features);
    for (size_t i = 0; i < reference.size(); ++i) {
      // Every fifth row on a lattice, so that some distances tie.
      const size_t row = i / static_cast<size_t>(c.features);
      reference[i] = row % 5 == 0 ? 0.5 * static_cast<double>(row % 7) : normal(rng);
    }
    std::vector<double> queries(static_cast<size_t>(kQueries) * c.features);
    for (int r = 0; r < kQueries; ++r) {
      for (int j = 0; j < c.features; ++j) {
        double& v = queries[static_cast<size_t>(r) * c.features + j];
        switch (r % 6) {
          case 0:  // a reference row itself
            v = reference[static_cast<size_t>(r % c.samples) * c.features + j];
            break;
          case 1:  // far from every reference row
            v = 100.0 + 10.0 * normal(rng);
            break;
          case 2:  // on the lattice
            v = 0.5 * static_cast<double>(r % 7);
            break;
          case 3:
            v = j == 0 ? kNaN : normal(rng);
            break;
          case 4: {  // of every magnitude: squares that overflow, powers that underflow
            constexpr double kScales[] = {1e150, 1e-130, 1e-6, 1e-310, 1e-3};
            v = normal(rng) * kScales[(r / 6) % 5];
            break;
          }
          default:
            v = normal(rng);
        }
      }
    }
    const auto node = make_local_outlier_factor_node(reference, c.samples, c.features, c.neighbours,
                                                     "", c.p, 0.0, {});
    const auto& lof = record_of(node);
    std::vector<double> blocked(kQueries), metered(kQueries), one_by_one(kQueries);
    lof.score_rows(queries.data(), kQueries, c.features, blocked.data());
    zyvo::rt::impl::LofWorkMeter whole(UINT64_MAX), split(UINT64_MAX);
    lof.score_rows(queries.data(), kQueries, c.features, metered.data(), &whole);
    for (int r = 0; r < kQueries; ++r) {
      lof.score_rows(queries.data() + static_cast<size_t>(r) * c.features, 1, c.features,
                     one_by_one.data() + r, &split);
    }
    EXPECT_EQ(whole.used(), split.used()) << what;
    for (int r = 0; r < kQueries; ++r) {
      const double expected = lof.score_one(queries.data() + static_cast<size_t>(r) * c.features);
      for (const double got : {blocked[r], metered[r], one_by_one[r]}) {
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << what << ": row " << r << " " << got << " against " << expected;
      }
    }
  }
}

// A scoring run stops once what it counts as it runs passes its meter's allowance.
TEST(LocalOutlierFactorTest, ScoringStopsAtItsMetersAllowance) {
  const std::vector<double> reference = normal_rows(600, 4, 1.0, 3);
  const std::vector<double> queries = normal_rows(50, 4, 1.0, 4);
  const auto node = make_local_outlier_factor_node(reference, 600, 4, 20, "", 3.0, 0.0, {});
  std::vector<double> scores(50);
  zyvo::rt::impl::LofWorkMeter unbounded(UINT64_MAX);
  record_of(node).score_rows(queries.data(), 50, 4, scores.data(), &unbounded);
  ASSERT_GT(unbounded.used(), 0u);
  zyvo::rt::impl::LofWorkMeter short_of_it(unbounded.used() - 1);
  EXPECT_THROW(record_of(node).score_rows(queries.data(), 50, 4, scores.data(), &short_of_it),
               zyvo::rt::impl::LofWorkExceeded);
  zyvo::rt::impl::LofWorkMeter enough(unbounded.used());
  EXPECT_NO_THROW(record_of(node).score_rows(queries.data(), 50, 4, scores.data(), &enough));
}

TEST(LocalOutlierFactorTest, TheSelectionsStopAtTheirAllowance) {
  const std::vector<double> reference = {0, 1, 2, 3, 4, 5, 6, 7};
  uint64_t taken = 0;
  make_local_outlier_factor_node(reference, 8, 1, 3, "", 2.0, 0.0, {}, nullptr, UINT64_MAX, &taken);
  EXPECT_GT(taken, 0u);
  EXPECT_THROW(
      make_local_outlier_factor_node(reference, 8, 1, 3, "", 2.0, 0.0, {}, nullptr, taken - 1),
      zyvo::rt::impl::LofWorkExceeded);
  EXPECT_NO_THROW(
      make_local_outlier_factor_node(reference, 8, 1, 3, "", 2.0, 0.0, {}, nullptr, taken));
}

// What the tables' search counts as it runs is a count of what it does, never of time: the same
// rows give the same count on one thread and on four, run after run. Rows with denormal values
// are counted, pair by pair at the awkward weight, before the search (lof_precompute_steps), so
// their search counts only its selections; the same rows at a normal scale count the powers of
// the pairs that no bound skips as they run.
TEST(LocalOutlierFactorTest, TheSearchCountsWhatItDoesNotHowLongItTakes) {
  constexpr int kSamples = 800, kFeatures = 10;
  zyvo::rt::impl::ThreadPool pool(4);
  const double denormal = std::ldexp(1.0, -1060);
  const struct {
    double p;
    double scale;
    bool awkward;
    bool powers_as_they_run;  // else counted before the search: only the selections run on
  } cases[] = {{0.5, 1.0, false, false},    {3.0, 1.0, false, true},  {64.0, 1.0, false, true},
               {-1.0, 1.0, false, false},   {2.0, 1.0, false, false}, {0.5, denormal, true, false},
               {3.0, denormal, true, false}};
  for (const auto& c : cases) {
    const std::vector<double> rows = normal_rows(kSamples, kFeatures, c.scale, 7);
    const std::string what = "p " + std::to_string(c.p) + (c.awkward ? ", denormal" : "");
    uint64_t serial = 0, threaded = 0, again = 0;
    const auto node = make_local_outlier_factor_node(rows, kSamples, kFeatures, 20, "", c.p, 0.0,
                                                     {}, nullptr, UINT64_MAX, &serial);
    make_local_outlier_factor_node(rows, kSamples, kFeatures, 20, "", c.p, 0.0, {}, &pool,
                                   UINT64_MAX, &threaded);
    make_local_outlier_factor_node(rows, kSamples, kFeatures, 20, "", c.p, 0.0, {}, nullptr,
                                   UINT64_MAX, &again);
    EXPECT_EQ(serial, threaded) << what;
    EXPECT_EQ(serial, again) << what;
    EXPECT_EQ(record_of(node).awkward_rows, c.awkward ? kSamples : 0) << what;
    // Selections rank each candidate a few times at most; powers are (d + 1) x 20 a pair.
    const uint64_t selections_at_most = uint64_t{kSamples} * 1044 * 3 * 20;
    if (!c.powers_as_they_run) {
      EXPECT_LT(serial, selections_at_most) << what;
    } else {
      EXPECT_GT(serial, uint64_t{kSamples} * 20 * (kFeatures + 1) * 20) << what;
    }
  }
}

TEST(LocalOutlierFactorTest, PrecomputeStepsCountPairsTermsAndSorts) {
  using zyvo::rt::impl::lof_precompute_steps;
  // One search (the neighbours are kept): per pair 2 steps and a quarter step a Euclidean term;
  // per row the sort of k neighbours, 8 x bit_width(k) steps each.
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 2.0), 1000ull * 999 * (2 + 1) + 1000 * 20 * 8 * 5);
  EXPECT_EQ(lof_precompute_steps(65000, 1, 20, 2.0), 65000ull * 64999 * 2 + 65000 * 20 * 8 * 5);
  // The same for the other plain metrics, and for exponents above 1, whose pairs a bound from the
  // same kernels skips before their powers (those counted as the search takes them).
  for (const double p : {1.0, kInf, -kInf, 3.0, 1.01, 65.0, 1e300}) {
    EXPECT_EQ(lof_precompute_steps(1000, 4, 20, p), lof_precompute_steps(1000, 4, 20, 2.0)) << p;
  }
  // Exponents no bound serves: every power of every pair, 20 steps each, one a term and the root.
  for (const double p : {0.5, -1.0, 0.0, std::nan("")}) {
    EXPECT_EQ(lof_precompute_steps(1000, 4, 20, p),
              1000ull * 999 * (2 + 20 * 5) + 1000 * 20 * 8 * 5)
        << p;
  }
  // A pair with an awkward row on either side (10 of the 1000 rows: 10 x 1989 ordered pairs)
  // takes every term, and the root of a sum of powers, at 100 steps more.
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 3.0, 10),
            lof_precompute_steps(1000, 4, 20, 3.0) + 10ull * 1989 * 100 * 5);
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 2.0, 10),
            lof_precompute_steps(1000, 4, 20, 2.0) + 10ull * 1989 * 100 * 4);
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 3.0, 1000),
            1000ull * 999 * (3 + 100 * 5) + 1000 * 20 * 8 * 5);
  // More neighbours than samples count as many as there are; fewer than one as one.
  EXPECT_EQ(lof_precompute_steps(10, 1, 1000, 2.0), 10ull * 9 * 2 + 10 * 9 * 8 * 4);
  EXPECT_EQ(lof_precompute_steps(10, 1, -5, 2.0), 10ull * 9 * 2 + 10 * 1 * 8 * 1);
  // Too many neighbour lists to keep: two searches.
  EXPECT_EQ(lof_precompute_steps(3000, 1, 2999, 2.0),
            2 * (3000ull * 2999 * 2 + 3000ull * 2999 * 8 * 12));
  // No search: no features, or fewer than two samples.
  EXPECT_EQ(lof_precompute_steps(65000, 0, 20, 2.0), 0u);
  EXPECT_EQ(lof_precompute_steps(1, 8, 20, 2.0), 0u);
  // Products beyond 64 bits saturate.
  EXPECT_EQ(lof_precompute_steps(2000000000, 2000000000, 20, -3.0), UINT64_MAX);
}

}  // namespace
}  // namespace local_outlier_factor_test
