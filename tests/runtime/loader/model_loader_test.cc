#include "runtime/loader/model_loader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/graph/graph_executor.h"
#include "runtime/graph/row_blocks.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/test_messages.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/row_rules.h"

namespace model_loader_test {
namespace {

using ::testing::HasSubstr;
using zyvo::rt::LoadOptions;
using zyvo::rt::impl::GraphExecutor;
using zyvo::rt::impl::LoadedModel;

std::string serialized(const std::string& text) {
  return parse_text<zyvo::ZYVOModel>(text).SerializeAsString();
}

LoadedModel load_text(const std::string& text, const LoadOptions& options = {}) {
  const std::string bytes = serialized(text);
  return zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), options);
}

std::string load_error(const std::string& text, const LoadOptions& options = {}) {
  try {
    load_text(text, options);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(loaded)";
}

const GraphExecutor& executor_of(const LoadedModel& loaded) {
  return dynamic_cast<const GraphExecutor&>(*loaded.model);
}

// Operators of this test: "test.loader/Count" counts its runs, "test.loader/Where" records the
// threads it runs on. Both copy input 0 to output 0. "test.loader/Fail" fails every run.
std::atomic<int> g_count_runs{0};

double cpu_seconds(clockid_t clock) {
  timespec used{};
  clock_gettime(clock, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}
std::mutex g_threads_mutex;
std::set<std::thread::id> g_threads;

zyvo::rt::Status copy_input(zyvo::rt::impl::ValueStore& store, const std::vector<std::string>& in,
                            const std::vector<std::string>& out) {
  if (!in.empty() && !out.empty()) store.values.insert_or_assign(out[0], store.get(in[0]));
  return zyvo::rt::Status();
}

class ModelLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& registry = zyvo::rt::impl::OperatorRegistry::instance();
    registry.reg("test.loader", "Count",
                 {[](zyvo::rt::impl::ValueStore& store, int, const std::vector<std::string>& in,
                     const std::vector<std::string>& out, const zyvo::rt::impl::AttrMap&) {
                    ++g_count_runs;
                    return copy_input(store, in, out);
                  },
                  zyvo::rt::impl::rows_of_first_input});
    registry.reg("test.loader", "Where",
                 {[](zyvo::rt::impl::ValueStore& store, int, const std::vector<std::string>& in,
                     const std::vector<std::string>& out, const zyvo::rt::impl::AttrMap&) {
                    const std::lock_guard<std::mutex> lock(g_threads_mutex);
                    g_threads.insert(std::this_thread::get_id());
                    return copy_input(store, in, out);
                  },
                  zyvo::rt::impl::rows_of_first_input});
    registry.reg("test.loader", "Fail",
                 {[](zyvo::rt::impl::ValueStore&, int, const std::vector<std::string>&,
                     const std::vector<std::string>&, const zyvo::rt::impl::AttrMap&) {
                    return zyvo::rt::Status(zyvo::rt::ErrorCode::INVALID_ARGUMENT,
                                            "test.loader/Fail: every run fails");
                  },
                  zyvo::rt::impl::rows_of_first_input});
  }
};

// A model whose one node runs `op` from x to y, with a case entry "rows" of four rows of x.
std::string one_node_model(const std::string& op, const std::string& extra) {
  return R"pb(
    inputs { name: "x" type { shape: [-1, 1] } }
    outputs { name: "y" type { shape: [-1, 1] } }
    nodes { name: "n" domain: "test.loader" op: ")pb" +
         op + R"pb("
            inputs { name { value: "x" } } outputs { name: "y" } }
    tensor_entries { id: "rows" dense { name: "x" type { shape: [4, 1] }
                                        float32_data { values: [1, 2, 3, 4] } } }
  )pb" + extra;
}

std::filesystem::path temp_path(const std::string& name) {
  return std::filesystem::path(::testing::TempDir()) / name;
}

TEST_F(ModelLoaderTest, FileFailures) {
  const std::string missing = temp_path("no_such_model.zyvo").string();
  const std::string directory = temp_path("a_directory.zyvo").string();
  std::filesystem::create_directories(directory);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "zyvo: cannot open model file: " + missing},
      {directory, "zyvo: failed to read model file: " + directory},
  };
  for (const Case& c : cases) {
    try {
      zyvo::rt::impl::load_from_file(c.path, {});
      ADD_FAILURE() << c.path << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(ModelLoaderTest, FilesAndBuffersAbove2GiBAreRefusedUnread) {
  // A sparse file occupies no disk space; reading it whole would take 2 GiB of memory.
  const std::string path = temp_path("huge.zyvo").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{2147483648}), 0);
  ::close(fd);
  try {
    zyvo::rt::impl::load_from_file(path, {});
    ADD_FAILURE() << "a 2 GiB file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "zyvo: model file " + path + " of 2147483648 bytes exceeds the limit of 2147483647 bytes");
  }
  std::filesystem::remove(path);

  // The size alone decides: the one real byte behind the pointer is never read past.
  const char one_byte = 0;
  try {
    zyvo::rt::impl::load_from_bytes(&one_byte, size_t{2147483648}, {});
    ADD_FAILURE() << "a 2 GiB buffer loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: model buffer of 2147483648 bytes exceeds the limit of 2147483647 bytes");
  }
}

TEST_F(ModelLoaderTest, BytesThatDoNotParse) {
  const std::string whole = serialized(one_node_model("Count", ""));
  std::string deep = "literal { double_value: 1 }";
  for (int level = 0; level < 51; ++level)
    deep = "apply { function: 'f' arguments { " + deep + " } }";
  const std::string bad_utf8 = serialized("inputs { name: 'x' }");
  std::string broken_utf8 = bad_utf8;
  broken_utf8[broken_utf8.size() - 1] = '\xff';
  const std::string cases[] = {
      whole.substr(0, whole.size() / 2),                            // cut inside a field
      serialized("functions { name: 'f' body { " + deep + " } }"),  // nested beyond 100 levels
      broken_utf8,                                                  // a string that is not UTF-8
  };
  for (const std::string& bytes : cases) {
    try {
      zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), {});
      ADD_FAILURE() << "bytes parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "zyvo: failed to parse protobuf model");
    }
  }
}

TEST_F(ModelLoaderTest, EmptyFileOrBufferIsAnEmptyModel) {
  const std::string path = temp_path("empty.zyvo").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  const LoadedModel models[] = {zyvo::rt::impl::load_from_bytes(nullptr, 0, {}),
                                zyvo::rt::impl::load_from_file(path, {})};
  for (const LoadedModel& loaded : models) {
    EXPECT_TRUE(loaded.inputs.empty());
    EXPECT_TRUE(loaded.outputs.empty());
    EXPECT_TRUE(executor_of(loaded).nodes.empty());
    EXPECT_EQ(loaded.model->num_outputs(), 1);
  }
}

TEST_F(ModelLoaderTest, FieldsTheSchemaDoesNotDefineAreIgnored) {
  zyvo::ZYVOModel model = parse_text<zyvo::ZYVOModel>(one_node_model("Count", ""));
  model.GetReflection()->MutableUnknownFields(&model)->AddVarint(99, 5);
  zyvo::Node& node = *model.mutable_nodes(0);
  node.GetReflection()->MutableUnknownFields(&node)->AddLengthDelimited(77, "future");
  const std::string bytes = model.SerializeAsString();
  const LoadedModel loaded = zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), {});
  ASSERT_EQ(executor_of(loaded).nodes.size(), 1u);
  EXPECT_EQ(executor_of(loaded).nodes[0]->name, "n");
  ASSERT_EQ(loaded.outputs.size(), 1u);
}

TEST_F(ModelLoaderTest, WorkerPoolRules) {
  struct Case {
    int n_threads;
    int min_rows;
    int workers;  // 0: no pool
    int effective_min_rows;
  };
  const Case cases[] = {{1, 8, 0, 64}, {-1, 8, 0, 64}, {4, 0, 4, 1}, {2, 16, 2, 16}};
  for (const Case& c : cases) {
    LoadOptions options;
    options.n_threads = c.n_threads;
    options.min_rows_per_worker = c.min_rows;
    const LoadedModel loaded = load_text(one_node_model("Count", ""), options);
    const GraphExecutor& executor = executor_of(loaded);
    EXPECT_EQ(executor.pool ? executor.pool->num_workers() : 0, c.workers) << c.n_threads;
    EXPECT_EQ(executor.min_rows_per_worker, c.effective_min_rows) << c.n_threads;
  }
  LoadOptions hardware;
  hardware.n_threads = 0;
  const LoadedModel loaded = load_text(one_node_model("Count", ""), hardware);
  const bool several = std::thread::hardware_concurrency() > 1;
  EXPECT_EQ(executor_of(loaded).pool != nullptr, several);
}

// A case of more rows than the first row block and two more runs those blocks on the pool.
TEST_F(ModelLoaderTest, CasesRunWithThePoolAttached) {
  LoadOptions options;
  options.n_threads = 2;
  options.min_rows_per_worker = 1;
  constexpr int kRows = zyvo::rt::impl::kFirstBlockRows + 2 * zyvo::rt::impl::kMaxBlockRows;
  std::string rows = "tensor_entries { id: 'many' dense { name: 'x' type { shape: [" +
                     std::to_string(kRows) + ", 1] } float32_data { values: [";
  for (int i = 0; i < kRows; ++i) rows += (i == 0 ? "" : ", ") + std::to_string(i);
  rows += "] } } }\n";
  g_threads.clear();
  load_text(one_node_model("Where", rows + "warmup { cases { inputs { id: 'many' } } }"), options);
  ASSERT_FALSE(g_threads.empty());
  EXPECT_GT(g_threads.size(), 1u) << "no row ran on the pool";
}

TEST_F(ModelLoaderTest, WarmupRepeats) {
  struct Case {
    std::string repeat;
    int runs;
  };
  const Case cases[] = {
      {"", 1}, {"repeat: 0", 1}, {"repeat: -5", 1}, {"repeat: 3", 3}, {"repeat: 2000000000", 1000}};
  for (const Case& c : cases) {
    g_count_runs = 0;
    load_text(
        one_node_model("Count", "warmup { cases { inputs { id: 'rows' } " + c.repeat + " } }"));
    EXPECT_EQ(g_count_runs.load(), c.runs) << c.repeat;
  }
  LoadOptions no_warmup;
  no_warmup.run_warmup = false;
  g_count_runs = 0;
  load_text(one_node_model("Count", "warmup { cases { inputs { id: 'rows' } repeat: 3 } }"),
            no_warmup);
  EXPECT_EQ(g_count_runs.load(), 0);
}

// The cases' runs are load work, counted before they run: a row at one step for each 4 bytes
// its nodes read and what its nodes do for it beyond that (a local outlier factor's search of its
// reference rows), so that a file whose cases would pass the allowance is refused before they
// run. The bytes need more than 30,000,000,000 steps from 1,000 runs of 300 rows over a node of
// about 400 KB; the search of 3,000 reference rows at p = 0.5 (every pair's two powers) from
// 1,000 runs of 300 rows through it.
TEST_F(ModelLoaderTest, CaseRunsAreLoadWork) {
  std::string rows300 =
      "tensor_entries { id: 'rows300' dense { name: 'x' type { shape: [300, 1] } "
      "float32_data { values: [";
  for (int i = 0; i < 300; ++i) rows300 += (i == 0 ? "" : ", ") + std::to_string(i);
  rows300 += "] } } }\n";
  const std::string wide_node = R"pb(
    inputs { name: "x" type { shape: [-1, 1] } }
    outputs { name: "y" type { shape: [-1, 1] } }
    nodes { name: "n" domain: "test.loader" op: "Count"
            inputs { name { value: "x" } } outputs { name: "y" }
            attributes { name: "pad" s: ")pb" +
                                std::string(400000, 'a') + R"pb(" } }
  )pb" + rows300;
  std::string reference;
  for (int i = 0; i < 3000; ++i) {
    reference += (i == 0 ? "" : ", ") + std::to_string(0.37 * (i % 97) + 0.001 * i);
  }
  const std::string counted_search = one_node_model("Count", R"pb(
    nodes { name: "lof" inputs { name { value: "y" } } outputs { name: "score" }
            anomaly_detection { local_outlier_factor {
              n_neighbors: 20 metric: "minkowski" metric_params { key: "p" value: "0.5" }
              reference_samples { tensor { type { dtype: FLOAT64 shape: [3000, 1] }
                                           float64_data { values: [)pb" +
                                                                 reference +
                                                                 R"pb(] } } } } } }
  )pb") + rows300;
  struct Case {
    const char* name;
    std::string model;
    int count_runs;       // of Count: a run of 300 rows is two row blocks, two runs of the node
    std::string refused;  // in the message after "zyvo: warm-up case 0: needs "; empty: loads
  };
  const Case cases[] = {
      {"1,000 runs of 300 rows at 100,000 steps a row and more",
       wide_node + "warmup { cases { inputs { id: 'rows300' } repeat: 1000 } }", 0,
       "steps of its 1000 runs of 300 rows (10000 steps a run, 100"},
      {"10 runs of 300 rows",
       wide_node + "warmup { cases { inputs { id: 'rows300' } repeat: 10 } }", 2 * 10, ""},
      {"a verification case of 300 rows, then 999 warm-up runs",
       wide_node + "verification { cases { inputs { id: 'rows300' } } } "
                   "warmup { cases { inputs { id: 'rows300' } repeat: 999 } }",
       2, "steps of its 999 runs of 300 rows"},
      {"two cases of 1,000 runs through the search of 3,000 rows",
       counted_search + "warmup { cases { inputs { id: 'rows300' } repeat: 1000 } "
                        "cases { inputs { id: 'rows300' } repeat: 1000 } }",
       0, "steps of its 1000 runs of 300 rows"},
      {"a verification case through it, then 1,000 warm-up runs",
       counted_search + "verification { cases { inputs { id: 'rows' } } } "
                        "warmup { cases { inputs { id: 'rows300' } repeat: 1000 } }",
       1, "steps of its 1000 runs of 300 rows"},
      {"a warm-up of 10 runs through it",
       counted_search + "warmup { cases { inputs { id: 'rows300' } "
                        "repeat: 10 } }",
       2 * 10, ""},
  };
  LoadOptions serial;
  serial.n_threads = 1;
  for (const Case& c : cases) {
    g_count_runs = 0;
    const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const std::string error = load_error(c.model, serial);
    if (c.refused.empty()) {
      EXPECT_EQ(error, "(loaded)") << c.name;
    } else {
      EXPECT_THAT(error, ::testing::StartsWith("zyvo: warm-up case 0: needs ")) << c.name;
      EXPECT_THAT(error, HasSubstr(c.refused)) << c.name;
      EXPECT_THAT(error, HasSubstr("more than the 30000000000 this load may do")) << c.name;
    }
    EXPECT_EQ(g_count_runs.load(), c.count_runs) << c.name;
    EXPECT_LT(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before, 5.0) << c.name;
  }
}

TEST_F(ModelLoaderTest, CaseFailuresFailTheLoad) {
  EXPECT_EQ(load_error(one_node_model("Fail", "warmup { cases { inputs { id: 'rows' } } }")),
            "test.loader/Fail: every run fails");
  EXPECT_EQ(load_error(one_node_model("Count", "warmup { cases { inputs { id: 'nope' } } }")),
            "zyvo: TensorRef id 'nope' not found in tensor_entries");
  // Verification comes first: its failure is the one reported.
  EXPECT_EQ(load_error(one_node_model("Fail",
                                      "verification { cases { inputs { id: 'nope' } } } "
                                      "warmup { cases { inputs { id: 'rows' } } }")),
            "zyvo: TensorRef id 'nope' not found in tensor_entries");
}

TEST_F(ModelLoaderTest, CaseEntriesBindByTensorName) {
  // Two entries with the id "v": the later one is bound, under its own tensor name "x". The entry
  // with an empty id is reachable from a case. A one-dimensional text tensor is one column.
  const std::string model = R"pb(
    inputs { name: "x" type { shape: [-1, 1] } }
    outputs { name: "y" type { shape: [-1, 1] } }
    nodes { name: "n" domain: "zyvo.core" op: "Identity"
            inputs { name { value: "x" } } outputs { name: "y" } }
    tensor_entries { id: "v" dense { name: "other" float32_data { values: [1] } } }
    tensor_entries { id: "v" dense { name: "x" float32_data { values: [7] } } }
    tensor_entries { id: "" dense { name: "y" float32_data { values: [7] } } }
    verification { cases { inputs { id: "v" } expected_outputs { id: "" } } }
  )pb";
  EXPECT_EQ(load_error(model), "(loaded)");

  // The run's row count comes from "words"; Gather writes one row per run row.
  const std::string text_model = R"pb(
    inputs { name: "words" type { dtype: STRING shape: [-1, 1] } }
    outputs { name: "picked" type { shape: [-1, 1] } }
    nodes { name: "n" domain: "zyvo.core" op: "Gather"
            inputs { name { value: "column" } } outputs { name: "picked" }
            attributes { name: "indices" ints { values: [0] } } }
    tensor_entries { id: "column" dense { type { shape: [3, 1] } float32_data { values: [1, 2, 3] } } }
    tensor_entries { id: "w" dense { name: "words" type { dtype: STRING shape: [3] }
                                     string_data { values: ["a", "b", "c"] } } }
    tensor_entries { id: "want" dense { name: "picked" type { shape: [3, 1] }
                                        float32_data { values: [1, 2, 3] } } }
    verification { cases { inputs { id: "w" } expected_outputs { id: "want" } } }
  )pb";
  // Three rows of one string each give three output rows.
  EXPECT_EQ(load_error(text_model), "(loaded)");
}

// Case tensors are made only for the entries that the cases which run name: a sparse entry of
// 8.6 GB dense, named like the model input (which hides the constant from every node), costs
// nothing until a case that runs names it.
TEST_F(ModelLoaderTest, CaseTensorsAreMadeOnlyForTheCasesThatRun) {
  const std::string model = one_node_model("Count", R"pb(
    tensor_entries { id: "big" sparse { name: "x" type { shape: [46340, 46340] } } }
    tensor_entries { id: "" sparse { name: "x" type { shape: [46340, 46340] } } }
    verification { cases { inputs { id: "rows" } } }
    warmup { cases { inputs { id: "big" } } }
  )pb");
  const std::string refused =
      "zyvo: tensor entry 'big': its dense form of 46340x46340 cells takes 8589582400 bytes, more "
      "than the model's budget for dense forms of sparse tensors";
  LoadOptions options;
  options.run_warmup = false;
  EXPECT_EQ(load_error(model, options), "(loaded)");
  options.run_verification = false;
  EXPECT_EQ(load_error(model, options), "(loaded)");
  options.run_warmup = true;
  EXPECT_THAT(load_error(model, options), HasSubstr(refused));
}

// A 2 x 2 sparse idf storing (0, 0) = 2 and (1, 1) = 3, which TfIdfTransformer takes through its
// attribute: made dense at load, it weights the four columns 2, 0, 0, 3 in row-major order,
// whatever else the model's nodes read.
TEST_F(ModelLoaderTest, TfIdfSeesOneIdfWhateverTheOtherNodesRead) {
  const std::string model = R"pb(
    inputs { name: "x" type { shape: [-1, 4] } }
    outputs { name: "y" type { shape: [-1, 4] } }
    nodes { name: "t" domain: "zyvo.text" op: "TfIdfTransformer"
            inputs { name { value: "x" } } outputs { name: "y" }
            attributes { name: "idf" tensor_ref { id: "idf" } } }
    tensor_entries { id: "idf" sparse { type { shape: [2, 2] }
                     csr { indices: [0, 1] indptr: [0, 1, 2] float32_data { values: [2, 3] } } } }
  )pb";
  const std::string others[] = {
      "",
      R"pb(nodes { name: "u" domain: "zyvo.core" op: "Identity"
                   inputs { name { value: "idf" } } outputs { name: "copy" } })pb",
  };
  for (const std::string& other : others) {
    const LoadedModel loaded = load_text(model + other);
    const zyvo::rt::TensorMap inputs = {
        {"x", zyvo::rt::Tensor::from_floats(1, 4, {1.0f, 1.0f, 1.0f, 1.0f})}};
    const zyvo::rt::TensorMap outputs = loaded.model->predict_named_serial(inputs, {});
    const zyvo::rt::Tensor& y = outputs.at("y");
    EXPECT_EQ(y.get(0, 0), 2.0) << other;
    EXPECT_EQ(y.get(0, 1), 0.0) << other;
    EXPECT_EQ(y.get(0, 2), 0.0) << other;
    EXPECT_EQ(y.get(0, 3), 3.0) << other;
  }
}

}  // namespace
}  // namespace model_loader_test
