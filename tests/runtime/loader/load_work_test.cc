// The load's work allowance: 30,000,000,000 steps a MiB of what the model file's nodes read, at
// least 30,000,000,000 (about 30 s of one core) for any file. Local outlier factors of real sizes
// load on the model's workers; small files whose tables would take more than their allowance are
// refused before the search starts, and files whose cases would are refused before the cases
// run, with the figure and where it comes from; what depends on the values the nodes meet is
// charged as it runs.
#include "runtime/loader/load_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/api/model.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/load_limits.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "support/case_work_models.h"
#include "support/lof_models.h"

namespace load_work_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::testing::lof_case_file;
using zyvo::rt::testing::lof_model_file;
using zyvo::rt::testing::LofCase;

// What the nodes of the model file `bytes` read.
uint64_t work_bytes(const std::string& bytes) {
  zyvo::ZYVOModel model;
  model.ParseFromString(bytes);
  return zyvo::rt::impl::load_work_bytes(model);
}

// The figures of the refusal of a case's runs: "zyvo: <what>: needs N steps of its R runs of M
// rows (10000 steps a run, W a row for each 4 bytes its nodes read, and K a run for what its
// nodes do ...), more than the A this load may do ...".
struct CaseRefusal {
  bool parsed = false;
  std::string what;
  uint64_t needs = 0, runs = 0, rows = 0, row_steps = 0, node_steps = 0, allowance = 0;
};

CaseRefusal case_refusal(const std::string& message) {
  static const RE2 kRefusal(
      "^zyvo: (.+?): needs (\\d+) steps of its (\\d+) runs? of (\\d+) rows? \\(10000 steps a "
      "run, (\\d+) a row for each 4 bytes its nodes read, and (\\d+) a run for what its nodes "
      "do.*more than the (\\d+) this load may do");
  CaseRefusal r;
  r.parsed = RE2::PartialMatch(message, kRefusal, &r.what, &r.needs, &r.runs, &r.rows, &r.row_steps,
                               &r.node_steps, &r.allowance);
  return r;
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
      // Every pair's 11 powers of p = 0.5, counted before the search: no bound serves below 1.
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

struct Reference {
  int samples, features;
  double p;
  double scale;  // of its rows' normal values
};
Reference reference(int samples, int features, double p, double scale) {
  return {samples, features, p, scale};
}
LofCase warm_up(int rows, double scale, int repeat = 1) { return {rows, scale, false, repeat}; }
LofCase verification(int rows, double scale) { return {rows, scale, true, 1}; }

// Case files are counted before their cases run: the hostile ones (5,000 denormal reference rows
// at p = 0.5, where every pair takes its powers slowly, with a warm-up of 240,000 rows in a file
// of 1 MB, and of 1,000,000 rows in 4 MB) are refused with the count of their runs (the
// message of the count made before a run, without "more than"), and so is a case whose rows
// hold values awkward for its exponent, counted where they are; files of real kinds load.
TEST(LoadWorkTest, CaseRunsAreCountedBeforeTheyRun) {
  const double denormal = std::ldexp(1.0, -1060);
  const struct {
    const char* name;
    Reference reference;
    LofCase cases;
    int threads;
    const char* refused;  // the case in the message; null: loads
  } cases[] = {
      {"1 MB: 5,000 denormal rows at p = 0.5, a warm-up of 240,000 rows",
       reference(5000, 1, 0.5, denormal), warm_up(240000, 0.0), 1, "warm-up case 0"},
      {"4 MB: the same, a warm-up of 1,000,000 rows", reference(5000, 1, 0.5, denormal),
       warm_up(1000000, 0.0), 4, "warm-up case 0"},
      {"the same reference, a warm-up of 400 rows", reference(5000, 1, 0.5, denormal),
       warm_up(400, 0.0), 1, nullptr},
      {"p = 3, 4,000 x 10, 2,000 verification rows", reference(4000, 10, 3.0, 1.0),
       verification(2000, 1.0), 4, nullptr},
      {"p = 3, 4,000 x 10, a warm-up of 2,000 rows 1,000 times", reference(4000, 10, 3.0, 1.0),
       warm_up(2000, 1.0, 1000), 4, "warm-up case 0"},
      {"Euclidean, 4,000 x 10, 2,000 verification rows", reference(4000, 10, 2.0, 1.0),
       verification(2000, 1.0), 4, nullptr},
      {"p = 0.5, 4,000 x 10, 40,000 verification rows", reference(4000, 10, 0.5, 1.0),
       verification(40000, 1.0), 4, "verification case 0"},
      // Values within 2^-15 of 0 take p = 64 towards the denormals: each such row of the case is
      // counted at the awkward weight throughout, which the plain count (1.4e9) would not pass.
      {"p = 64, 2,000 x 4, a warm-up of 60,000 rows near 0", reference(2000, 4, 64.0, 1.0),
       warm_up(60000, 1e-6), 4, "warm-up case 0"},
  };
  for (const auto& c : cases) {
    const Reference& r = c.reference;
    const std::string bytes =
        lof_case_file(r.samples, r.features, "minkowski", r.p, r.scale, c.cases);
    LoadOptions options;
    options.n_threads = c.threads;
    auto loaded = Model::load(bytes.data(), bytes.size(), options);
    if (c.refused == nullptr) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.name;
    const CaseRefusal refusal = case_refusal(loaded.message());
    ASSERT_TRUE(refusal.parsed) << c.name << ": " << loaded.message();
    EXPECT_EQ(refusal.what, c.refused) << c.name;
    EXPECT_EQ(refusal.runs, static_cast<uint64_t>(c.cases.repeat)) << c.name;
    EXPECT_EQ(refusal.rows, static_cast<uint64_t>(c.cases.rows)) << c.name;
    EXPECT_EQ(refusal.row_steps, work_bytes(bytes) / 4) << c.name;
    // Each row's search of the reference rows, each of them awkward where it is denormal.
    const uint64_t rows = static_cast<uint64_t>(c.cases.rows);
    EXPECT_GE(refusal.node_steps,
              rows * zyvo::rt::impl::lof_row_steps(r.samples, r.features, 20, r.p,
                                                   r.scale == denormal ? r.samples : 0))
        << c.name;
    // Every row near 0 is awkward throughout.
    const uint64_t awkward = c.cases.scale == 1e-6
                                 ? zyvo::rt::impl::lof_awkward_row_steps(r.samples, r.features, r.p)
                                 : 0;
    const uint64_t run =
        zyvo::rt::impl::kCaseRunSteps + rows * (refusal.row_steps + awkward) + refusal.node_steps;
    EXPECT_EQ(refusal.needs, run * refusal.runs) << c.name;
    EXPECT_THAT(loaded.message(),
                ::testing::HasSubstr("more than the 30000000000 this load may do"))
        << c.name;
  }
}

// What a case row brings is counted before the case runs: a long text, user-function calls, a
// wide row, support vectors and class pairs, layers. The files below 1 MB that ask for more than
// their allowance are refused by that count (each needs at least the work it names, one step a
// unit); real models of the same kinds load within theirs.
TEST(LoadWorkTest, WhatACaseRowBringsIsCountedBeforeItRuns) {
  using zyvo::rt::impl::LoadLimits;
  using zyvo::rt::testing::logistic_network_case_file;
  using zyvo::rt::testing::polynomial_svc_case_file;
  using zyvo::rt::testing::probability_svc_case_file;
  using zyvo::rt::testing::regex_replace_case_file;
  using zyvo::rt::testing::tokenizer_case_file;
  using zyvo::rt::testing::user_call_case_file;
  using zyvo::rt::testing::wide_derive_case_file;
  const struct {
    const char* name;
    std::string bytes;
    uint64_t runs, rows;
    uint64_t at_least;  // of the nodes' work a run; 0: loads
  } cases[] = {
      {"a 500 KB Tokenizer row, 1,000 runs", tokenizer_case_file(500000, 1000), 1000, 1, 500000},
      {"10 cases of a 500 KB Tokenizer row, 1,000 runs each", tokenizer_case_file(500000, 1000, 10),
       1000, 1, 500000},
      {"65,534 user calls a column of a [1, 1000] row", user_call_case_file(14, 1000), 1, 1,
       65534 * 1000},
      {"255 additions a column of a [1, 200000] row", wide_derive_case_file(200000, 8), 1, 1,
       255 * 200000},
      {"a 220-class probability SVC, 100 rows, 100 runs",
       probability_svc_case_file(220, 1, 4, 100, 100), 100, 100, 100 * 220 * 219 / 2},
      {"a polynomial SVC of degree 64, 60,000 vectors, 150 rows, 1,000 runs",
       polynomial_svc_case_file(60000, 3, 64, 150, 1000), 1000, 150, 150 * 60000},
      {"27,000 logistic layers, 100 rows, 1,000 runs",
       logistic_network_case_file(27000, 1, 100, 1000), 1000, 100, 100 * 27000},
      // Each 'a' a match that its search finds after scanning the rest of the row.
      {"a*b|a over a 500 KB row of a's", regex_replace_case_file("a*b|a", 500000, 1), 1, 1,
       uint64_t{500000} * 500000 / 2},
      {"a 2 KB Tokenizer row, 100 runs", tokenizer_case_file(2000, 100), 100, 1, 0},
      {"\\b\\w\\w+\\b over a 500 KB row", regex_replace_case_file("\\b\\w\\w+\\b", 500000, 1), 1, 1,
       0},
      {"a*b|a over a 2 KB row", regex_replace_case_file("a*b|a", 2000, 1), 1, 1, 0},
      {"30 user calls a column of a [1, 4] row, 10 runs", user_call_case_file(3, 4, 10), 10, 1, 0},
      {"15 additions a column of 1,000 rows of 100", wide_derive_case_file(100, 4, 1000), 1, 1000,
       0},
      {"a 10-class probability SVC of 200 vectors, 100 rows",
       probability_svc_case_file(10, 20, 16, 100, 1), 1, 100, 0},
      {"a polynomial SVC of 200 vectors, 100 rows", polynomial_svc_case_file(200, 10, 3, 100, 1), 1,
       100, 0},
      {"a 3 x 50 logistic network, 1,000 rows", logistic_network_case_file(3, 50, 1000, 1), 1, 1000,
       0},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.bytes.size(), size_t{1} << 20) << c.name;
    const LoadLimits limits(c.bytes.size(), work_bytes(c.bytes));
    const uint64_t allowance = limits.work_limit();
    LoadOptions options;
    options.n_threads = 1;
    auto loaded = Model::load(c.bytes.data(), c.bytes.size(), options);
    if (c.at_least == 0) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
      EXPECT_GT(LoadLimits::last_work_charged(), 0u) << c.name;
      EXPECT_LE(LoadLimits::last_work_charged(), allowance) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.status().code(), zyvo::rt::ErrorCode::RUNTIME_ERROR) << c.name;
    const CaseRefusal refusal = case_refusal(loaded.message());
    ASSERT_TRUE(refusal.parsed) << c.name << ": " << loaded.message();
    EXPECT_EQ(refusal.what, "warm-up case 0") << c.name;
    EXPECT_EQ(refusal.runs, c.runs) << c.name;
    EXPECT_EQ(refusal.rows, c.rows) << c.name;
    EXPECT_EQ(refusal.row_steps, work_bytes(c.bytes) / 4) << c.name;
    EXPECT_GE(refusal.node_steps, c.at_least) << c.name;
    const uint64_t run =
        zyvo::rt::impl::kCaseRunSteps + c.rows * refusal.row_steps + refusal.node_steps;
    EXPECT_EQ(refusal.needs, run * c.runs) << c.name;
    EXPECT_EQ(refusal.allowance, allowance) << c.name;
    EXPECT_GT(refusal.needs, allowance) << c.name;
  }
}

// A load counts what it does, never how long it takes: the same file is charged the same steps
// on one thread and on four, load after load, whether it loads or is refused.
TEST(LoadWorkTest, ALoadsCountIsTheSameOnAnyThreads) {
  using zyvo::rt::impl::LoadLimits;
  const double denormal = std::ldexp(1.0, -1060);
  const struct {
    const char* name;
    Reference reference;
    LofCase cases;
  } cases[] = {
      {"p = 3, 3,000 x 10, 1,000 verification rows", reference(3000, 10, 3.0, 1.0),
       verification(1000, 1.0)},
      {"Euclidean, 3,000 x 10, a warm-up of 1,000 rows", reference(3000, 10, 2.0, 1.0),
       warm_up(1000, 1.0)},
      {"p = 64, 2,000 x 4, a warm-up of 500 rows near 0", reference(2000, 4, 64.0, 1.0),
       warm_up(500, 1e-6)},
      {"2,000 denormal rows at p = 0.5, a warm-up of 240,000 rows",
       reference(2000, 1, 0.5, denormal), warm_up(240000, 0.0)},
  };
  for (const auto& c : cases) {
    const Reference& r = c.reference;
    const std::string bytes =
        lof_case_file(r.samples, r.features, "minkowski", r.p, r.scale, c.cases);
    std::vector<uint64_t> counted;
    for (const int threads : {1, 4, 4}) {
      LoadOptions options;
      options.n_threads = threads;
      auto loaded = Model::load(bytes.data(), bytes.size(), options);
      counted.push_back(LoadLimits::last_work_charged());
    }
    EXPECT_GT(counted[0], 0u) << c.name;
    EXPECT_EQ(counted[1], counted[0]) << c.name;
    EXPECT_EQ(counted[2], counted[0]) << c.name;
  }
}

// What the nodes meet as a case runs (here every pair of identical rows, which no bound skips)
// is charged as it runs, to what the allowance has left: the run stops once it passes it, and a
// run within it leaves the allowance short by its count before the run and what it charged.
TEST(LoadWorkTest, WhatTheNodesMeetIsChargedAsTheyRun) {
  using zyvo::rt::impl::LoadLimits;
  constexpr int kSamples = 600, kFeatures = 10, kRows = 50;
  zyvo::rt::impl::GraphExecutor model;
  std::vector<std::unique_ptr<zyvo::rt::impl::GraphNode>>& nodes = model.nodes;
  nodes.push_back(zyvo::rt::impl::make_local_outlier_factor_node(
      std::vector<double>(kSamples * kFeatures, 1.0), kSamples, kFeatures, 20, "minkowski", 3.0,
      0.0, {}));
  nodes.back()->inputs = {"x"};
  nodes.back()->outputs = {"score"};
  const zyvo::rt::impl::CaseWork work(0, model);
  const zyvo::rt::TensorMap inputs = {
      {"x", Tensor::from_floats(kRows, kFeatures, std::vector<float>(kRows * kFeatures, 1.0f))}};
  int runs = 0;
  const auto predict = [&] {
    ++runs;
    zyvo::rt::impl::ValueStore store;
    store.values = inputs;
    EXPECT_TRUE(nodes[0]->execute(store, kRows).ok());
    return zyvo::rt::TensorMap{};
  };
  const uint64_t counted = work.run_steps(inputs);
  // Each pair's 11 powers at 20 steps, as it runs, and the selections.
  const uint64_t powers = uint64_t{kRows} * kSamples * 220;
  const struct {
    uint64_t left;  // of the allowance before the case
    bool refused;
  } cases[] = {{3 * counted + powers / 2, true}, {3 * (counted + 2 * powers), false}};
  for (const auto& c : cases) {
    const LoadLimits limits(0);
    LoadLimits::charge_work("earlier work", limits.work_limit() - c.left);
    runs = 0;
    if (c.refused) {
      try {
        work.run("warm-up case 0", inputs, 3, predict, [](const zyvo::rt::TensorMap&) {});
        ADD_FAILURE() << "not refused";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("zyvo: warm-up case 0: needs more than "));
      }
      EXPECT_EQ(runs, 1);
      continue;
    }
    work.run("warm-up case 0", inputs, 3, predict, [](const zyvo::rt::TensorMap&) {});
    EXPECT_EQ(runs, 3);
    EXPECT_LE(LoadLimits::work_left(), c.left - 3 * (counted + powers));
    EXPECT_GE(LoadLimits::work_left(), c.left - 3 * (counted + 2 * powers));
    EXPECT_GT(LoadLimits::work_left(), 0u);
  }
}

}  // namespace
}  // namespace load_work_test
