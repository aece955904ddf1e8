// The load's work allowance: 30,000,000,000 steps a MiB of the model file, at least
// 30,000,000,000 (about 30 s of one core) for any file. Local outlier factors of real sizes load
// on the model's workers; small files whose tables would take more than their allowance are
// refused before the search starts, with the figure and where it comes from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "runtime/api/model.h"
#include "runtime/loader/load_limits.h"
#include "support/lof_models.h"

namespace load_work_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::testing::lof_model_file;

TEST(LoadWorkTest, AllowanceGrowsWithTheFileAboveAFloor) {
  using zyvo::rt::impl::LoadLimits;
  const struct {
    uint64_t file_bytes;
    uint64_t steps;
  } cases[] = {
      {0, 30000000000},
      {100, 30000000000},
      {1 << 20, 30000000000},
      {3 << 19, 45000000000},
      {2 << 20, 60000000000},
      {8 << 20, 240000000000},
      {2147483647, 61439999971389},
  };
  for (const auto& c : cases) {
    const LoadLimits limits(c.file_bytes);
    EXPECT_EQ(limits.work_limit(), c.steps) << c.file_bytes << " bytes";
    EXPECT_EQ(LoadLimits::work_left(), c.steps) << c.file_bytes << " bytes";
  }
}

TEST(LoadWorkTest, RealSizeLocalOutlierFactorsLoadOnTheModelsWorkers) {
  const struct {
    const char* name;
    int samples, features;
    const char* metric;
    double p;
  } cases[] = {
      {"Euclidean, 30,000 x 10", 30000, 10, "euclidean", 0},
      {"Manhattan, 30,000 x 10", 30000, 10, "manhattan", 0},
      {"Chebyshev, 20,000 x 10", 20000, 10, "chebyshev", 0},
      {"p = 3, 6,000 x 10", 6000, 10, "minkowski", 3},
  };
  LoadOptions options;
  options.n_threads = 4;
  Tensor row = Tensor::dense(DataType::FLOAT32, 1, 10);
  for (const auto& c : cases) {
    const std::string bytes = lof_model_file(c.samples, c.features, c.metric, c.p);
    auto loaded = Model::load(bytes.data(), bytes.size(), options);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
    auto predicted = loaded.value()->predict({{"x", Tensor(row)}}, {});
    ASSERT_TRUE(predicted.ok()) << c.name << ": " << predicted.message();
    EXPECT_TRUE(std::isfinite(predicted.value().at("score").get(0, 0))) << c.name;
  }
}

TEST(LoadWorkTest, SmallFilesThatAskForMoreAreRefusedBeforeTheSearch) {
  const struct {
    const char* name;
    int samples, features;
    const char* metric;
    double p;
    size_t raw_bytes;
    const char* steps;
  } cases[] = {
      // 2 steps a pair and the sort of 20 neighbours a row.
      {"150,000 x 1 in 600 KB", 150000, 1, "euclidean", 0, 600000, "45119700000"},
      // Every pair's 11 powers of p = 0.5, whose sums cannot stop early.
      {"20,000 x 10, p = 0.5, in 800 KB", 20000, 10, "minkowski", 0.5, 800000, "88811560000"},
  };
  for (const auto& c : cases) {
    const std::string bytes =
        lof_model_file(c.samples, c.features, c.metric, c.p, false, c.raw_bytes);
    auto loaded = Model::load(bytes.data(), bytes.size(), LoadOptions{});
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.message(),
              std::string("zyvo: node 'lof': local outlier factor tables: needs ") + c.steps +
                  " steps of precomputation, more than the 30000000000 this load may do "
                  "(30000000000 steps a MiB of the model file, which has " +
                  std::to_string(bytes.size()) +
                  " bytes, and at least 30000000000: a step is about a nanosecond on one core, "
                  "so a file under 1 MiB buys about 30 s at most, counted on one core whatever "
                  "the threads)")
        << c.name;
  }
}

}  // namespace
}  // namespace load_work_test
