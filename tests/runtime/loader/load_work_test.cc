// The load's work allowance: 30,000,000,000 steps a MiB of what the model file's nodes read, at
// least 30,000,000,000 (about 30 s of one core) for any file. Local outlier factors of real sizes
// load on the model's workers; small files whose tables would take more than their allowance are
// refused before the search starts, with the figure and where it comes from.
#include "runtime/loader/load_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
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

// What the nodes of the model file `bytes` read.
uint64_t work_bytes(const std::string& bytes) {
  zyvo::ZYVOModel model;
  model.ParseFromString(bytes);
  return zyvo::rt::impl::load_work_bytes(model);
}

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
                  "(30000000000 steps a MiB of what the model's nodes read, " +
                  std::to_string(work_bytes(bytes)) + " of the file's " +
                  std::to_string(bytes.size()) +
                  " bytes, and at least 30000000000: a step is about a nanosecond on one core, "
                  "so a file under 1 MiB buys about 30 s at most, counted on one core whatever "
                  "the threads)")
        << c.name;
  }
}

// Bytes that no node reads buy no work: a file refused for its LOF tables stays refused, with
// the same allowance, when a megabyte of doc string, of other metadata, of a tensor entry that
// nothing names or of case data is added to it, whether the cases run or not.
TEST(LoadWorkTest, BytesNoNodeReadsBuyNoWork) {
  const std::string base = lof_model_file(12000, 10, "minkowski", 0.5, false, 480000);
  const std::string megabyte(1 << 20, 'b');
  using AddEntry = std::function<void(zyvo::ZYVOModel&, const char*, const char*)>;
  const AddEntry add_entry = [&](zyvo::ZYVOModel& model, const char* id, const char* name) {
    auto* entry = model.add_tensor_entries();
    entry->set_id(id);
    auto* dense = entry->mutable_dense();
    dense->set_name(name);
    dense->mutable_type()->set_dtype(zyvo::FLOAT32);
    dense->mutable_type()->add_shape(1 << 16);
    dense->mutable_type()->add_shape(4);
    dense->set_raw_data(megabyte);
  };
  const struct {
    const char* name;
    void (*add)(zyvo::ZYVOModel&, const std::string&, const AddEntry&);
    bool run_cases;
  } cases[] = {
      {"nothing added", [](zyvo::ZYVOModel&, const std::string&, const AddEntry&) {}, true},
      {"a doc string",
       [](zyvo::ZYVOModel& m, const std::string& mb, const AddEntry&) {
         m.mutable_metadata()->set_doc_string(mb);
       },
       true},
      {"a metadata attribute",
       [](zyvo::ZYVOModel& m, const std::string& mb, const AddEntry&) {
         (*m.mutable_metadata()->mutable_attributes())["notes"] = mb;
       },
       true},
      {"an entry nothing names",
       [](zyvo::ZYVOModel& m, const std::string&, const AddEntry& entry) {
         entry(m, "loose", "loose");
       },
       true},
      {"a warm-up case's entry, not run",
       [](zyvo::ZYVOModel& m, const std::string&, const AddEntry& entry) {
         entry(m, "rows", "x");
         m.mutable_warmup()->add_cases()->add_inputs()->set_id("rows");
       },
       false},
      {"a verification case's entry, run",
       [](zyvo::ZYVOModel& m, const std::string&, const AddEntry& entry) {
         entry(m, "rows", "x");
         m.mutable_verification()->add_cases()->add_inputs()->set_id("rows");
       },
       true},
  };
  for (const auto& c : cases) {
    zyvo::ZYVOModel model;
    ASSERT_TRUE(model.ParseFromString(base));
    c.add(model, megabyte, add_entry);
    const std::string bytes = model.SerializeAsString();
    LoadOptions options;
    options.run_verification = c.run_cases;
    options.run_warmup = c.run_cases;
    auto loaded = Model::load(bytes.data(), bytes.size(), options);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_THAT(loaded.message(),
                ::testing::StartsWith("zyvo: node 'lof': local outlier factor tables: needs "
                                      "31974936000 steps of precomputation, more than the "
                                      "30000000000 this load may do"))
        << c.name;
    EXPECT_THAT(loaded.message(),
                ::testing::HasSubstr(" of the file's " + std::to_string(bytes.size()) + " bytes"))
        << c.name;
    EXPECT_EQ(zyvo::rt::impl::load_work_bytes(model), work_bytes(base)) << c.name;
  }
}

}  // namespace
}  // namespace load_work_test
