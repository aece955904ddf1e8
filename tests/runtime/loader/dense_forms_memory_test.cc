// What sparse constants and sparse case tensors really cost: small files whose sparse entries
// stand for hundreds of megabytes are made dense once, at load, within the model's budget for
// dense forms, and then answer a request in well under a CPU second; a sparse verification input
// lives only while its case runs. Each load and request runs in a child process, whose peak and
// resident memory (/proc/self/status, the peak reset through /proc/self/clear_refs) it reports.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "support/process_time.h"
#include "support/sparse_models.h"

namespace dense_forms_memory_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // shadow memory and the quarantine of freed blocks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int64_t kMiB = 1024 * 1024;
// 2^26 cells: a dense form of 256 MiB, within the budget of any file (16 x its size + 257 MiB).
constexpr int kWideCells = 1 << 26;

// The budget for the dense forms of a file of `bytes`; what the tests allow the child to grow by
// is that and 32 MiB for everything else a load and a small request hold.
int64_t dense_budget(size_t bytes) { return 16 * static_cast<int64_t>(bytes) + 257 * kMiB; }
constexpr int64_t kSlack = 32 * kMiB;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 when it cannot be read.
int64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

struct Report {
  bool measured = false;  // the peak could be reset
  bool loaded = false;
  bool answered = false;
  char message[512] = {};
  double request_cpu_seconds = 0.0;
  double first_value = 0.0;
  int64_t peak_growth = 0;      // the highest resident memory, less what the child began with
  int64_t resident_growth = 0;  // resident memory after the load, less the same
};

void copy_message(Report& report, const std::string& text) {
  std::snprintf(report.message, sizeof report.message, "%s", text.c_str());
}

Report load_and_predict(const std::string& bytes, const LoadOptions& options,
                        const TensorMap& inputs, const std::string& output) {
  Report report;
  report.measured = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const int64_t start = status_bytes("VmRSS");
  auto loaded = Model::load(bytes.data(), bytes.size(), options);
  report.resident_growth = status_bytes("VmRSS") - start;
  report.loaded = loaded.ok();
  if (!loaded.ok()) {
    copy_message(report, loaded.message());
  } else {
    zyvo::rt::StatusOr<TensorMap> predicted(TensorMap{});
    report.request_cpu_seconds =
        zyvo::rt::testing::cpu_seconds_of([&] { predicted = loaded.value()->predict(inputs, {}); });
    report.answered = predicted.ok();
    if (!predicted.ok()) {
      copy_message(report, predicted.message());
    } else if (predicted.value().count(output) != 0) {
      report.first_value = predicted.value().at(output).get(0, 0);
    }
  }
  report.peak_growth = status_bytes("VmHWM") - start;
  return report;
}

// load_and_predict in a child process, so that its peak is its own.
Report in_child(const std::string& bytes, const LoadOptions& options, const TensorMap& inputs,
                const std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Report report = load_and_predict(bytes, options, inputs, output);
    const ssize_t written = write(fds[1], &report, sizeof report);
    _exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  close(fds[1]);
  Report report;
  size_t got = 0;
  while (pid > 0 && got < sizeof report) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(pid > 0 && got == sizeof report && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child did not report (status " << status << ")";
  return report;
}

void add_scaler(zyvo::ZYVOModel& model, const std::string& from, const std::string& to) {
  auto* node = model.add_nodes();
  node->set_name(to);
  node->set_domain("zyvo.feature");
  node->set_op("StandardScaler");
  node->add_inputs()->mutable_name()->set_value(from);
  node->add_outputs()->set_name(to);
  auto* mean = node->add_attributes();
  mean->set_name("mean");
  mean->mutable_tensor_ref()->set_id("mean");
}

// A 1 x 2^26 sparse "mean" entry, storing the single cell (0, 0) = 1 when `stored`, else nothing
// (every cell its default of 0.5), read through the attributes of `scalers` chained standard
// scalers from "x" to "y".
std::string scaler_chain(int scalers, bool stored) {
  zyvo::ZYVOModel model;
  model.add_inputs()->set_name("x");
  model.add_outputs()->set_name("y");
  auto* tensor = model.add_tensor_entries();
  tensor->set_id("mean");
  auto* sparse = tensor->mutable_sparse();
  sparse->mutable_type()->add_shape(1);
  sparse->mutable_type()->add_shape(kWideCells);
  if (stored) {
    auto* csr = sparse->mutable_csr();
    csr->add_indices(0);
    csr->add_indptr(0);
    csr->add_indptr(1);
    csr->mutable_float32_data()->add_values(1.0f);
  } else {
    sparse->mutable_default_value()->set_float_value(0.5f);
  }
  for (int k = 1; k <= scalers; ++k) {
    add_scaler(model, k == 1 ? "x" : "s" + std::to_string(k - 1),
               k == scalers ? "y" : "s" + std::to_string(k));
  }
  return model.SerializeAsString();
}

Tensor column(std::initializer_list<float> values) {
  Tensor t = Tensor::dense(DataType::FLOAT32, static_cast<int>(values.size()), 1);
  std::memcpy(t.mutable_data(), values.begin(), values.size() * sizeof(float));
  return t;
}

LoadOptions threads(int n) {
  LoadOptions options;
  options.n_threads = n;
  options.min_rows_per_worker = 1;
  return options;
}

TEST(DenseFormsMemoryTest, SmallFilesWithWideSparseParametersStayWithinTheirBudget) {
  struct Case {
    const char* name;
    std::string bytes;
    LoadOptions options;
    TensorMap inputs;
    double first_value;
  };
  const Case cases[] = {
      // Every scaler once made the mean dense for itself, on every call.
      {"one stored cell, 100 chained scalers, one row",
       scaler_chain(100, true),
       threads(1),
       {{"x", column({150.0f})}},
       50.0},
      // Every chunk of the pool once made the mean dense for itself.
      {"no stored cell, one scaler, 4 rows on 4 workers",
       scaler_chain(1, false),
       threads(4),
       {{"x", column({1.0f, 2.0f, 3.0f, 4.0f})}},
       0.5},
  };
  for (const Case& c : cases) {
    const Report report = in_child(c.bytes, c.options, c.inputs, "y");
    ASSERT_TRUE(report.loaded) << c.name << " (" << c.bytes.size() << " bytes): " << report.message;
    ASSERT_TRUE(report.answered) << c.name << ": " << report.message;
    EXPECT_EQ(report.first_value, c.first_value) << c.name;
    EXPECT_LT(report.request_cpu_seconds, 0.5) << c.name;
    if (kSanitized || !report.measured) continue;
    EXPECT_LE(report.peak_growth, dense_budget(c.bytes.size()) + kSlack)
        << c.name << " (" << c.bytes.size() << " bytes)";
  }
  if (kSanitized) GTEST_SKIP() << "peak memory is not measured under the address sanitizer";
}

TEST(DenseFormsMemoryTest, ASparseVerificationInputLivesOnlyWhileItsCaseRuns) {
  // 700 x 50,000 at 50 cells a row: 140 MB dense, named like the model input "x".
  const std::string bytes = zyvo::rt::testing::linear_with_sparse_case(700, true);
  Tensor row = Tensor::dense(DataType::FLOAT32, 1, zyvo::rt::testing::kLinearCaseFeatures);
  const Report report = in_child(bytes, threads(1), {{"x", std::move(row)}}, "y");
  ASSERT_TRUE(report.loaded) << report.message;
  ASSERT_TRUE(report.answered) << report.message;
  if (kSanitized || !report.measured) {
    GTEST_SKIP() << "memory is not measured under the address sanitizer or without clear_refs";
  }
  const int64_t case_bytes = int64_t{700} * zyvo::rt::testing::kLinearCaseFeatures * 4;
  EXPECT_LE(report.peak_growth, case_bytes + kSlack);
  // Neither the case's dense form nor a dense copy of the constant "x" outlives the load.
  EXPECT_LE(report.resident_growth, kSlack);
}

}  // namespace
}  // namespace dense_forms_memory_test
