// Graph executor over hand-built graphs of small test nodes: runs in row blocks, on the calling
// thread or taken in turn by the pool, give what one run over all the rows gives, inputs are fed
// and refused as documented, failures reach the caller with their message, and many predictions
// may share one executor and its pool.
#include "runtime/graph/graph_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/block_buffers.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/merged_requests.h"
#include "runtime/graph/output_join.h"
#include "runtime/graph/row_blocks.h"
#include "support/budget_limit.h"

namespace zyvo::rt::impl {
namespace graph_executor_test {
namespace {

using zyvo::rt::testing::BudgetLimit;

// ---- Test nodes ------------------------------------------------------------------------------
// Every node checks that its inputs carry exactly the run's rows, so a wrong chunk shows up as
// a failed prediction rather than as silently shifted values.

Status wrong_rows(const std::string& node, const std::string& input, int rows, int n) {
  return Status(ErrorCode::RUNTIME_ERROR, node + ": input '" + input + "' has " +
                                              std::to_string(rows) + " rows in a run of " +
                                              std::to_string(n));
}

// The nodes below compute each row from that row of their inputs alone, and declare so.
class RowWiseNode : public GraphNode {
 public:
  std::optional<RowLaw> output_law(size_t, const NodeReads& reads) const override {
    return reads.inputs_per_row() ? RowLaw::per_row() : RowLaw::unknown();
  }
};

// outputs[0] = inputs side by side (FLOAT32, n x sum of their columns), each value * scale + bias.
class AffineConcatNode : public RowWiseNode {
 public:
  AffineConcatNode(float scale, float bias) : scale_(scale), bias_(bias) {}
  Status execute(ValueStore& store, int n) const override {
    std::vector<const Tensor*> parts;
    int cols = 0;
    for (const std::string& input : inputs) {
      const Tensor& t = store.get(input);
      if (t.rows != n) return wrong_rows(name, input, t.rows, n);
      parts.push_back(&t);
      cols += t.cols;
    }
    std::vector<float> values;
    values.reserve(static_cast<size_t>(n) * cols);
    for (int r = 0; r < n; ++r) {
      for (const Tensor* t : parts) {
        for (int c = 0; c < t->cols; ++c) {
          values.push_back(static_cast<float>(t->get(r, c)) * scale_ + bias_);
        }
      }
    }
    store.values[outputs[0]] = Tensor::from_floats(n, cols, std::move(values));
    return Status();
  }

 private:
  float scale_;
  float bias_;
};

// outputs[0] = INT64 floor of column 0 of inputs[0].
class LabelNode : public RowWiseNode {
 public:
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    if (x.rows != n) return wrong_rows(name, inputs[0], x.rows, n);
    std::vector<unsigned char> bytes(static_cast<size_t>(n) * sizeof(int64_t));
    for (int r = 0; r < n; ++r) {
      const int64_t label = static_cast<int64_t>(std::floor(x.get(r, 0)));
      std::memcpy(bytes.data() + r * sizeof(int64_t), &label, sizeof(label));
    }
    store.values[outputs[0]] = Tensor::from_raw(DataType::INT64, n, 1, std::move(bytes));
    return Status();
  }
};

// outputs[0] = STRING n x 2 from column 0 of inputs[0]: "r<value>" and 0 to 2 '#'.
class TextNode : public RowWiseNode {
 public:
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    if (x.rows != n) return wrong_rows(name, inputs[0], x.rows, n);
    Tensor t;
    t.dtype = DataType::STRING;
    t.rows = n;
    t.cols = 2;
    t.extras = std::make_unique<Tensor::Extras>();
    for (int r = 0; r < n; ++r) {
      t.extras->strings.push_back("r" + std::to_string(x.get(r, 0)));
      t.extras->strings.push_back(std::string(static_cast<size_t>(x.get(r, 0) * 4) % 3, '#'));
    }
    store.values[outputs[0]] = std::move(t);
    return Status();
  }
};

// outputs[0] = sparse FLOAT32 n x 4, one stored value per row, default -1.
class SparseNode : public RowWiseNode {
 public:
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    if (x.rows != n) return wrong_rows(name, inputs[0], x.rows, n);
    std::vector<float> values;
    std::vector<int> indices;
    std::vector<int> indptr{0};
    for (int r = 0; r < n; ++r) {
      const double v = x.get(r, 0);
      values.push_back(static_cast<float>(v));
      indices.push_back(static_cast<int>(std::fabs(v)) % 4);
      indptr.push_back(r + 1);
    }
    store.values[outputs[0]] =
        Tensor::sparse_csr_f32(n, 4, std::move(values), std::move(indices), std::move(indptr), -1);
    return Status();
  }
};

// outputs[0] = column 0 of inputs[0] times 1 + 2 + 3 + 4, computed as four parts spread over the
// model's pool from inside the run, the way a tree ensemble spreads its trees.
class PoolUserNode : public RowWiseNode {
 public:
  void set_thread_pool(ThreadPool* pool) override { pool_ = pool; }
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    if (x.rows != n) return wrong_rows(name, inputs[0], x.rows, n);
    std::vector<std::vector<float>> parts(4, std::vector<float>(static_cast<size_t>(n)));
    auto part = [&](int p) {
      for (int r = 0; r < n; ++r) parts[p][r] = static_cast<float>(x.get(r, 0)) * (p + 1);
    };
    if (pool_ != nullptr) {
      pool_->parallel_for(4, part);
    } else {
      for (int p = 0; p < 4; ++p) part(p);
    }
    std::vector<float> sum(static_cast<size_t>(n), 0.0f);
    for (int p = 0; p < 4; ++p) {
      for (int r = 0; r < n; ++r) sum[r] += parts[p][r];
    }
    store.values[outputs[0]] = Tensor::from_floats(n, 1, std::move(sum));
    return Status();
  }

 private:
  ThreadPool* pool_ = nullptr;
};

// Fails when column 0 of inputs[0] holds `trigger`: with a status, or by throwing.
class TripwireNode : public RowWiseNode {
 public:
  TripwireNode(float trigger, bool throws) : trigger_(trigger), throws_(throws) {}
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    for (int r = 0; r < n; ++r) {
      if (x.get(r, 0) != trigger_) continue;
      const std::string message = "tripped on " + std::to_string(trigger_);
      if (throws_) throw std::runtime_error(message);
      return Status(ErrorCode::INVALID_ARGUMENT, message);
    }
    return Status();
  }

 private:
  float trigger_;
  bool throws_;
};

// Makes, as far as the block budget sees, 1 MiB for each row of its run and 100 MiB for a row whose
// inputs[0] is at least `wide_from`, and writes that input's column under outputs[0].
class BudgetedNode : public RowWiseNode {
 public:
  explicit BudgetedNode(float wide_from) : wide_from_(wide_from) {}
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    uint64_t bytes = 0;
    std::vector<float> copy(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      copy[r] = static_cast<float>(x.get(r, 0));
      bytes += (copy[r] >= wide_from_ ? 100 : 1) * (uint64_t{1} << 20);
    }
    if (Status s = judge_block_bytes(store, n, "test: the wide value", bytes); !s.ok()) return s;
    store.values[outputs[0]] = Tensor::from_floats(n, 1, std::move(copy));
    return Status();
  }

 private:
  float wide_from_;
};

// outputs[0] = inputs[0]'s column and `cols` - 1 more: row r, column c holds a(r) + c.
class WideNode : public RowWiseNode {
 public:
  explicit WideNode(int cols) : cols_(cols) {}
  Status execute(ValueStore& store, int n) const override {
    const Tensor& x = store.get(inputs[0]);
    Tensor out = Tensor::uninitialized(DataType::FLOAT32, n, cols_);
    auto* values = static_cast<float*>(out.mutable_data());
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < cols_; ++c) values[r * cols_ + c] = static_cast<float>(x.get(r, 0)) + c;
    }
    store.values[outputs[0]] = std::move(out);
    return Status();
  }

 private:
  int cols_;
};

// outputs[0] = a token matrix of the run's rows: `wide` tokens in the request's row 0, one in
// every other row.
class TokenRowsNode : public GraphNode {
 public:
  explicit TokenRowsNode(int wide) : wide_(wide) {}
  std::optional<RowLaw> output_law(size_t, const NodeReads& reads) const override {
    return reads.inputs_per_row() ? RowLaw::token_rows() : RowLaw::unknown();
  }
  Status execute(ValueStore& store, int n) const override {
    const int width = store.first_row == 0 ? wide_ : 1;
    std::vector<std::string> cells(static_cast<size_t>(n) * width);
    for (int r = 0; r < n; ++r) {
      const int tokens = store.first_row + r == 0 ? wide_ : 1;
      for (int c = 0; c < tokens; ++c) cells[static_cast<size_t>(r) * width + c] = "t";
    }
    store.values[outputs[0]] = Tensor::from_strings(n, width, std::move(cells));
    return Status();
  }

 private:
  int wide_;
};

// outputs[0] = inputs[0], declaring no law: whatever depends on it runs whole.
class UnknownLawNode : public GraphNode {
 public:
  Status execute(ValueStore& store, int) const override {
    store.values[outputs[0]] = store.get(inputs[0]);
    return Status();
  }
};

// Reads inputs[0] without writing anything (a lookup that may miss).
class ReaderNode : public RowWiseNode {
 public:
  Status execute(ValueStore& store, int) const override {
    store.get(inputs[0]);
    return Status();
  }
};

// outputs[0] = FLOAT32 n x 1 holding n, whatever the store holds.
class RowCountNode : public GraphNode {  // not row by row: every row holds n
 public:
  Status execute(ValueStore& store, int n) const override {
    store.values[outputs[0]] = Tensor::from_floats(n, 1, std::vector<float>(n, float(n)));
    return Status();
  }
};

// Records the threads that ran it and whether the model's functions were visible there.
struct ProbeLog {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> runs{0};
  std::atomic<int> functions_missing{0};
  const UserFunctionMap* expected = nullptr;
};

class ProbeNode : public RowWiseNode {
 public:
  explicit ProbeNode(ProbeLog* log) : log_(log) {}
  Status execute(ValueStore&, int) const override {
    log_->runs.fetch_add(1);
    if (UserFunctionContext::current() != log_->expected) log_->functions_missing.fetch_add(1);
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->threads.insert(std::this_thread::get_id());
    return Status();
  }

 private:
  ProbeLog* log_;
};

// Records, for every run, where inputs[0]'s elements were and whether it was a view.
struct InputSightings {
  struct Sighting {
    const void* data;
    bool view;
    TensorLayout layout;
  };
  std::mutex mutex;
  std::vector<Sighting> seen;
};

class InputProbeNode : public RowWiseNode {
 public:
  explicit InputProbeNode(InputSightings* log) : log_(log) {}
  Status execute(ValueStore& store, int) const override {
    const Tensor& x = store.get(inputs[0]);
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->seen.push_back({x.data(), x.extras && x.extras->external, x.layout});
    return Status();
  }

 private:
  InputSightings* log_;
};

// ---- Building executors ----------------------------------------------------------------------

template <typename Node, typename... Args>
void add_node(GraphExecutor& executor, std::vector<std::string> inputs,
              std::vector<std::string> outputs, Args&&... args) {
  auto node = std::make_unique<Node>(std::forward<Args>(args)...);
  node->inputs = std::move(inputs);
  node->outputs = std::move(outputs);
  node->name = "node" + std::to_string(executor.nodes.size());
  executor.nodes.push_back(std::move(node));
}

void set_outputs(GraphExecutor& executor, std::vector<OutputSpec> outputs) {
  int width = 0;
  for (const OutputSpec& o : outputs) width += o.width;
  executor.outputs = std::move(outputs);
  executor.total_width = width == 0 ? 1 : width;
}

// Attaches a pool the way the loader does.
void attach_pool(GraphExecutor& executor, int workers, int min_rows_per_worker) {
  if (workers <= 1) return;
  executor.pool = std::make_unique<ThreadPool>(workers);
  executor.min_rows_per_worker = std::max(min_rows_per_worker, 1);
  for (auto& node : executor.nodes) node->set_thread_pool(executor.pool.get());
}

// The rows of the blocks a prediction of `rows` rows runs in with blocks of `block` rows: the
// first of at most kFirstBlockRows, then `block` at a time.
std::vector<int> block_sizes(int rows, int block) {
  std::vector<int> sizes{std::min({rows, block, kFirstBlockRows})};
  for (int start = sizes.front(); start < rows; start += block) {
    sizes.push_back(std::min(block, rows - start));
  }
  return sizes;
}

// Inputs a, b; outputs of every element type and layout the join must handle.
std::unique_ptr<GraphExecutor> make_mixed_graph(int workers, int min_rows, ProbeLog* log) {
  auto executor = std::make_unique<GraphExecutor>();
  executor->input_names = {"a", "b"};
  executor->functions["f"] = UserFunction{{"x"}, nullptr};
  if (log != nullptr) {
    log->expected = &executor->functions;
    add_node<ProbeNode>(*executor, {}, {}, log);
  }
  add_node<AffineConcatNode>(*executor, {"a", "b"}, {"y"}, 2.0f, 1.0f);
  add_node<LabelNode>(*executor, {"b"}, {"label"});
  add_node<TextNode>(*executor, {"a"}, {"text"});
  add_node<SparseNode>(*executor, {"a"}, {"sparse"});
  add_node<PoolUserNode>(*executor, {"a"}, {"pooled"});
  set_outputs(*executor, {{"y", 2}, {"label", 1}, {"text", 2}, {"sparse", 4}, {"pooled", 1}});
  attach_pool(*executor, workers, min_rows);
  return executor;
}

// Only numeric outputs, for the flat path.
std::unique_ptr<GraphExecutor> make_numeric_graph(int workers, int min_rows, ProbeLog* log) {
  auto executor = std::make_unique<GraphExecutor>();
  executor->input_names = {"a", "b"};
  if (log != nullptr) {
    log->expected = &executor->functions;
    add_node<ProbeNode>(*executor, {}, {}, log);
  }
  add_node<AffineConcatNode>(*executor, {"a", "b"}, {"y"}, 2.0f, 1.0f);
  add_node<LabelNode>(*executor, {"b"}, {"label"});
  add_node<SparseNode>(*executor, {"a"}, {"sparse"});
  add_node<PoolUserNode>(*executor, {"a"}, {"pooled"});
  set_outputs(*executor, {{"y", 2}, {"label", 1}, {"sparse", 4}, {"pooled", 1}});
  attach_pool(*executor, workers, min_rows);
  return executor;
}

float a_value(int r) { return static_cast<float>(r) * 0.25f; }
float b_value(int r) { return static_cast<float>((r * 7) % 13) - 6.5f; }

TensorMap make_inputs(int rows) {
  std::vector<float> a(static_cast<size_t>(rows)), b(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    a[r] = a_value(r);
    b[r] = b_value(r);
  }
  TensorMap inputs;
  inputs["a"] = Tensor::from_floats(rows, 1, std::move(a));
  inputs["b"] = Tensor::from_floats(rows, 1, std::move(b));
  return inputs;
}

std::vector<float> make_flat_inputs(int rows) {
  std::vector<float> X;
  for (int r = 0; r < rows; ++r) {
    X.push_back(a_value(r));
    X.push_back(b_value(r));
  }
  return X;
}

// Equal shapes, element types and values; the layout may differ (a joined sparse result is
// dense).
void expect_same(const TensorMap& expected, const TensorMap& actual, const std::string& label) {
  ASSERT_EQ(expected.size(), actual.size()) << label;
  for (const auto& [name, want] : expected) {
    ASSERT_EQ(actual.count(name), 1u) << label << ": no output " << name;
    const Tensor& got = actual.at(name);
    ASSERT_EQ(got.dtype, want.dtype) << label << ": " << name;
    ASSERT_EQ(got.rows, want.rows) << label << ": " << name;
    ASSERT_EQ(got.cols, want.cols) << label << ": " << name;
    if (want.dtype == DataType::STRING) {
      EXPECT_EQ(got.str_data(), want.str_data()) << label << ": " << name;
      continue;
    }
    for (int r = 0; r < want.rows; ++r) {
      for (int c = 0; c < want.cols; ++c) {
        ASSERT_EQ(got.get(r, c), want.get(r, c))
            << label << ": " << name << " at " << r << "," << c;
      }
    }
  }
}

std::string message_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// ---- Row blocks ------------------------------------------------------------------------------

struct BlockCase {
  int rows;
  int workers;
  int min_rows;
  int block;    // the executor's most rows per block
  bool pooled;  // blocks after the first go to the pool
};

// The first block runs alone on the calling thread; the pool takes the others when the rows reach
// workers x the minimum and there are at least two of them.
const BlockCase kBlockCases[] = {
    {1000, 8, 64, 100, true}, {500, 8, 64, 100, false}, {512, 8, 64, 64, true},
    {511, 8, 64, 64, false},  {5, 4, 1, 1, true},       {4, 4, 1, 2, false},
    {3, 4, 1, 1, false},      {300, 3, 1, 4096, false}, {1000, 3, 1, 7, true},
};

std::string describe(const BlockCase& c) {
  return std::to_string(c.rows) + " rows, " + std::to_string(c.workers) + " workers, min " +
         std::to_string(c.min_rows) + ", blocks of " + std::to_string(c.block);
}

// The blocks ran where the plan says: the first on the calling thread, the others on it or on the
// pool's workers.
void expect_ran_as_planned(const ProbeLog& log, const BlockCase& c, const std::string& label) {
  EXPECT_EQ(log.runs.load(), static_cast<int>(block_sizes(c.rows, c.block).size())) << label;
  EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 1u) << label;
  EXPECT_EQ(log.threads.size() > 1, c.pooled) << label;
}

TEST(GraphExecutorBlocks, NamedBlockRunsGiveWhatOneRunGives) {
  const auto reference = make_mixed_graph(1, 64, nullptr);
  for (const BlockCase& c : kBlockCases) {
    const TensorMap inputs = make_inputs(c.rows);
    const TensorMap expected = reference->predict_named(inputs, {});
    ASSERT_EQ(expected.at("y").rows, c.rows);
    ASSERT_EQ(expected.at("sparse").layout, TensorLayout::SPARSE_CSR);

    for (bool serial_call : {false, true}) {
      ProbeLog log;
      const auto executor = make_mixed_graph(c.workers, c.min_rows, &log);
      executor->max_block_rows = c.block;
      const TensorMap actual = serial_call ? executor->predict_named_serial(inputs, {})
                                           : executor->predict_named(inputs, {});
      const std::string label = describe(c) + (serial_call ? " (serial call)" : "");
      expect_same(expected, actual, label);
      EXPECT_EQ(log.functions_missing.load(), 0) << label;
      expect_ran_as_planned(log, c, label);
    }
  }
  EXPECT_EQ(UserFunctionContext::current(), nullptr);
}

TEST(GraphExecutorBlocks, FlatBlockRunsGiveWhatOneRunGives) {
  for (const BlockCase& c : kBlockCases) {
    ProbeLog log;
    const auto executor = make_numeric_graph(c.workers, c.min_rows, &log);
    executor->max_block_rows = c.block;
    ASSERT_EQ(executor->num_inputs(), 2);
    ASSERT_EQ(executor->num_outputs(), 8);
    const std::vector<float> X = make_flat_inputs(c.rows);
    std::vector<float> split(static_cast<size_t>(c.rows) * 8, -7.0f);
    std::vector<float> serial(split.size(), -7.0f);
    executor->predict(X.data(), c.rows, split.data());
    expect_ran_as_planned(log, c, describe(c));
    executor->predict_serial(X.data(), c.rows, serial.data());
    EXPECT_EQ(split, serial) << describe(c);
    EXPECT_EQ(log.functions_missing.load(), 0) << describe(c);

    // Row by row: y (2), the INT64 label as float, the densified sparse row, the pooled sum.
    for (int r = 0; r < c.rows; ++r) {
      const float* row = serial.data() + static_cast<size_t>(r) * 8;
      const float a = a_value(r);
      const float b = b_value(r);
      std::vector<float> want = {a * 2 + 1, b * 2 + 1, std::floor(b), -1, -1, -1, -1, 0};
      want[3 + static_cast<int>(std::fabs(a)) % 4] = a;
      want[7] = a + a * 2 + a * 3 + a * 4;
      ASSERT_EQ(std::vector<float>(row, row + 8), want) << describe(c) << " row " << r;
    }
  }
}

// A block past the block budget runs again in halves, down to the rows that fit; a row whose own
// value passes it is refused, naming it: the earliest such row, on every pool, whatever the
// blocks. Past the budget the run over all rows, which cannot be cut, is refused naming them.
TEST(GraphExecutorBlocks, ABlockPastTheBudgetRunsInHalvesAndARowPastItIsNamed) {
  constexpr int kRows = 1000;
  const TensorMap inputs = make_inputs(kRows);  // a = 0.25 x the row
  struct Case {
    float wide_from;  // rows from 4 x this on are wide
    std::string refusal;
  } cases[] = {
      {1e9f, ""},
      {a_value(537),
       "test: the wide value of row 537: 104857600 bytes, more than the block budget of "
       "67108864 bytes"},
      {a_value(2),
       "test: the wide value of row 2: 104857600 bytes, more than the block budget of "
       "67108864 bytes"},
  };
  for (const Case& c : cases) {
    for (const int workers : {1, 4}) {
      for (const int block : {100, 2048}) {
        const std::string label = std::to_string(workers) + " workers, blocks of " +
                                  std::to_string(block) + ", wide from " +
                                  std::to_string(c.wide_from);
        auto executor = std::make_unique<GraphExecutor>();
        executor->input_names = {"a", "b"};
        add_node<BudgetedNode>(*executor, {"a"}, {"y"}, c.wide_from);
        set_outputs(*executor, {{"y", 1}});
        attach_pool(*executor, workers, 1);
        executor->max_block_rows = block;
        if (!c.refusal.empty()) {
          EXPECT_EQ(message_of([&] { executor->predict_named(inputs, {}); }), c.refusal) << label;
          continue;
        }
        const TensorMap out = executor->predict_named(inputs, {});
        ASSERT_EQ(out.at("y").rows, kRows) << label;
        for (int r = 0; r < kRows; ++r) ASSERT_EQ(out.at("y").get(r, 0), a_value(r)) << label;
      }
    }
  }
  auto whole = std::make_unique<GraphExecutor>();
  whole->input_names = {"a", "b"};
  add_node<BudgetedNode>(*whole, {"a"}, {"y"}, 1e9f);
  add_node<UnknownLawNode>(*whole, {"y"}, {"z"});
  set_outputs(*whole, {{"z", 1}});
  EXPECT_EQ(message_of([&] { whole->predict_named(inputs, {}); }),
            "test: the wide value of rows 0 to 999: 1048576000 bytes, more than the block "
            "budget of 67108864 bytes");
}

// A token matrix that is an output is joined padded to the request's widest row; when that would
// hold more than 2^31 - 1 strings, though every block's own fits, the request is refused as too
// large, never failed as the server's fault.
TEST(GraphExecutorBlocks, ATokenOutputPastTheElementBoundIsTheRequestsSize) {
  auto executor = std::make_unique<GraphExecutor>();
  executor->input_names = {"a", "b"};
  add_node<TokenRowsNode>(*executor, {"a"}, {"tokens"}, 2000000);
  set_outputs(*executor, {{"tokens", 1}});
  executor->max_block_rows = 1;  // the wide row's block is that row alone
  executor->block_budget = uint64_t{1} << 30;
  // 1,100 rows padded to 2,000,000 columns: 2.2e9 strings.
  try {
    executor->predict_named(make_inputs(1100), {});
    ADD_FAILURE() << "joined";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.code(), ErrorCode::REQUEST_TOO_LARGE);
    EXPECT_EQ(std::string(e.what()).rfind("zyvo: output 'tokens' of the whole request: ", 0), 0u)
        << e.what();
  }
  // Rows of one token and a widest of three are answered, each padded to three.
  auto narrow = std::make_unique<GraphExecutor>();
  narrow->input_names = {"a", "b"};
  add_node<TokenRowsNode>(*narrow, {"a"}, {"tokens"}, 3);
  set_outputs(*narrow, {{"tokens", 1}});
  narrow->max_block_rows = 1;
  const TensorMap out = narrow->predict_named(make_inputs(1100), {});
  ASSERT_EQ(out.at("tokens").cols, 3);
  EXPECT_EQ(out.at("tokens").str_data()[2], "t");
  EXPECT_EQ(out.at("tokens").str_data()[4], "");
}

// Of several failing blocks, the earliest rows' failure is the one reported, however the pool
// takes them; the blocks after it are not started on one thread.
TEST(GraphExecutorBlocks, TheEarliestFailingRowsAreReported) {
  constexpr int kRows = 2000;
  for (const int workers : {1, 3, 4}) {
    ProbeLog log;
    auto executor = make_numeric_graph(1, 64, &log);
    add_node<TripwireNode>(*executor, {"a"}, {}, a_value(1500), false);
    add_node<TripwireNode>(*executor, {"a"}, {}, a_value(700), true);
    attach_pool(*executor, workers, 1);
    executor->max_block_rows = 50;
    EXPECT_EQ(message_of([&] { executor->predict_named(make_inputs(kRows), {}); }),
              "tripped on " + std::to_string(a_value(700)))
        << workers << " workers";
    // On one thread, blocks run in order and stop at the failing one: blocks of 50 up to the one
    // holding row 700.
    if (workers == 1) {
      EXPECT_EQ(log.runs.load(), 700 / 50 + 1);
    }
  }
}

// A node that wants longer blocks than the executor's cap gets them, within the block target,
// where every value's width is fixed by the model; a value whose width only a block finds (a
// token matrix) keeps the executor's cap, since longer blocks could take it past the target; a
// cap set by hand holds whatever the nodes want.
TEST(GraphExecutorBlocks, ANodeThatWantsLongerBlocksGetsThemWithinTheTarget) {
  class WantsRows : public WideNode {
   public:
    WantsRows(int cols, int rows, uint64_t row_bytes)
        : WideNode(cols), cols_(cols), rows_(rows), row_bytes_(row_bytes) {}
    int wanted_block_rows() const override { return rows_; }
    uint64_t fixed_row_bytes(const ConstantMap&) const override { return row_bytes_; }
    std::optional<RowLaw> output_law(size_t, const NodeReads& reads) const override {
      return reads.inputs_per_row() ? RowLaw::per_row(cols_) : RowLaw::unknown();
    }

   private:
    int cols_;
    int rows_;
    uint64_t row_bytes_;
  };
  const struct {
    const char* name;
    int wanted;
    uint64_t row_bytes;
    std::optional<int> cap;
    bool tokens;
    int block;
  } cases[] = {
      {"wants nothing", 0, 16, std::nullopt, false, kMaxBlockRows},
      {"wants fewer than the cap", 500, 16, std::nullopt, false, kMaxBlockRows},
      {"wants more", 4096, 16, std::nullopt, false, 4096},
      {"wants more than the target holds", 4096, 2048, std::nullopt, false, 2048},
      {"wants more beside a token matrix", 4096, 16, std::nullopt, true, kMaxBlockRows},
      {"a cap set by hand", 4096, 16, 40, false, 40},
  };
  for (const auto& c : cases) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"a"};
    add_node<WantsRows>(*executor, {"a"}, {"wide"}, 2, c.wanted, c.row_bytes);
    if (c.tokens) add_node<TokenRowsNode>(*executor, {"a"}, {"tokens"}, 3);
    set_outputs(*executor, {{"wide", 2}});
    executor->max_block_rows = c.cap;
    EXPECT_EQ(executor->block_rows(), c.block) << c.name;
    // The blocks run as planned and answer every row.
    const TensorMap answer = executor->predict_named(make_inputs(5000), {});
    EXPECT_EQ(answer.at("wide").rows, 5000) << c.name;
  }
}

// a -> "wide" -> "wider" (the output), each `cols` wide, on a pool of `workers` in blocks of
// `block_rows`: the answer is made in place, the value before it is each block's own.
std::unique_ptr<GraphExecutor> wide_then_wider(int cols, int workers, int block_rows) {
  auto executor = std::make_unique<GraphExecutor>();
  executor->input_names = {"a", "b"};
  add_node<WideNode>(*executor, {"a"}, {"wide"}, cols);
  add_node<WideNode>(*executor, {"wide"}, {"wider"}, cols);
  set_outputs(*executor, {{"wider", cols}});
  attach_pool(*executor, workers, 1);
  executor->max_block_rows = block_rows;
  return executor;
}

// When the server's budget cannot hold the blocks the pool would run at once, those that find it
// short give way and run afterwards on the calling thread: the same answer, no refusal.
TEST(GraphExecutorBlocks, BlocksTheBudgetCannotHoldAtOnceRunFewerAtOnce) {
  constexpr int kRows = 4000;
  constexpr int kCols = 64;
  const TensorMap inputs = make_inputs(kRows);
  // 128,000 bytes a block.
  const TensorMap expected = wide_then_wider(kCols, 1, 500)->predict_named(inputs, {});
  const auto executor = wide_then_wider(kCols, 4, 500);
  // The answer (1,024,000 bytes) and one block's, not four blocks' at once.
  const BudgetLimit limit(MemoryBudget::process().in_use() + 1024000 + 200000);
  PredictionMemory memory(inputs);
  const TensorMap actual = executor->predict_named(inputs, {});
  expect_same(expected, actual, "under a tight budget");
  EXPECT_EQ(memory.account().total_peak(), 1024000u + 128000u);
}

// Blocks after the first make the output in its place in the answer (the first block's rows are
// the only ones copied), and each worker makes its block's values once and reuses them for every
// block it runs: the buffers made do not grow with the blocks.
TEST(GraphExecutorBlocks, LaterBlocksWriteTheAnswerInPlaceAndReuseTheirMemory) {
  constexpr int kRows = 4000;
  constexpr int kCols = 256;  // a block's value of 100 rows takes 102,400 bytes
  const TensorMap inputs = make_inputs(kRows);
  for (const int workers : {1, 3, 4}) {
    const auto executor = wide_then_wider(kCols, workers, 100);
    const uint64_t copied = OutputJoin::rows_copied();
    const uint64_t made = buffers_allocated();
    const TensorMap answer = executor->predict_named(inputs, {});
    const std::string on = std::to_string(workers) + " workers";
    EXPECT_EQ(OutputJoin::rows_copied() - copied, static_cast<uint64_t>(kFirstBlockRows)) << on;
    // The answer, the first block's two values, and each worker's (and the calling thread's)
    // value of a block: never one a block.
    EXPECT_LE(buffers_allocated() - made, static_cast<uint64_t>(4 + workers)) << on;
    const Tensor& wider = answer.at("wider");
    ASSERT_EQ(wider.rows, kRows) << on;
    const auto* values = static_cast<const float*>(wider.data());
    for (int r = 0; r < kRows; r += 37) {
      for (int c = 0; c < kCols; c += 51) {
        ASSERT_EQ(values[int64_t{r} * kCols + c], a_value(r) + c) << on << " row " << r;
      }
    }
  }
}

// What a block may hold comes from the bytes of the request whose rows it holds: merged with a
// neighbour that brought a large value, a request is refused as it is alone, and each request's
// rows are cut into blocks as they are alone.
TEST(GraphExecutorBlocks, MergedRequestsRunInBlocksOfTheirOwn) {
  // Charges 100 bytes for each space-separated token of its block's rows.
  class TokenChargeNode : public RowWiseNode {
   public:
    Status execute(ValueStore& store, int n) const override {
      const Tensor& text = store.get(inputs[0]);
      int64_t tokens = 0;
      std::vector<float> counts(static_cast<size_t>(n));
      for (int r = 0; r < n; ++r) {
        const std::string& s = text.str_data()[r];
        counts[r] = static_cast<float>(std::count(s.begin(), s.end(), ' ') + 1);
        tokens += static_cast<int64_t>(counts[r]);
      }
      const Tensor charged =
          Tensor::uninitialized(DataType::FLOAT32, 1, static_cast<int>(tokens * 25));
      store.values[outputs[0]] = Tensor::from_floats(n, 1, std::move(counts));
      return Status();
    }
  };
  std::string many;  // 100,000 tokens of one letter
  for (int k = 0; k < 100000; ++k) many += k == 0 ? "a" : " a";
  const std::string one(2000000, 'b');  // one token, 2 MB
  auto text = [](std::vector<std::string> rows) {
    TensorMap inputs;
    const int n = static_cast<int>(rows.size());
    inputs["t"] = Tensor::from_strings(n, 1, std::move(rows));
    return inputs;
  };
  const struct {
    const char* what;
    std::vector<std::string> rows;
    std::vector<int> starts;  // empty: one request
    std::string refusal;      // empty: answered
  } cases[] = {
      {"many tokens alone", {many}, {}, "row 0"},
      {"one long token alone", {one}, {}, ""},
      {"many tokens beside one long token", {many, one}, {0, 1}, "row 0"},
      {"one long token beside many tokens", {one, many}, {0, 1}, "row 1"},
  };
  for (const int workers : {1, 4}) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"t"};
    add_node<TokenChargeNode>(*executor, {"t"}, {"counts"});
    set_outputs(*executor, {{"counts", 1}});
    attach_pool(*executor, workers, 1);
    executor->block_budget = uint64_t{1} << 20;
    for (const auto& c : cases) {
      const std::string on = std::string(c.what) + " on " + std::to_string(workers);
      const TensorMap inputs = text(c.rows);
      PredictionMemory memory(inputs);
      std::optional<MergedRequestsScope> merged;
      if (!c.starts.empty())
        merged.emplace(MergedRequests{c.starts, static_cast<int>(c.rows.size())});
      const std::string message = message_of([&] { executor->predict_named(inputs, {}); });
      if (c.refusal.empty()) {
        EXPECT_EQ(message, "(no exception)") << on;
      } else {
        EXPECT_NE(message.find("the working memory of " + c.refusal + ": "), std::string::npos)
            << on << ": " << message;
      }
    }
  }
}

// A failure stops the blocks of later rows that are running at their next charge, so a refused
// request costs about what it costs on one thread: after the failure, the pool's blocks of later
// rows each work one step more at the most, and no block after it starts.
TEST(GraphExecutorBlocks, AFailureStopsTheBlocksOfLaterRowsAtTheirNextCharge) {
  struct WorkLog {
    std::atomic<int> rows{0};
    std::atomic<bool> tripped{false};
  };
  // Fails on the block holding `trigger`, and says so in the log first.
  class LoggedTripwire : public RowWiseNode {
   public:
    LoggedTripwire(float trigger, WorkLog* log) : trigger_(trigger), log_(log) {}
    Status execute(ValueStore& store, int n) const override {
      const Tensor& x = store.get(inputs[0]);
      for (int r = 0; r < n; ++r) {
        if (x.get(r, 0) != trigger_) continue;
        log_->tripped = true;
        return Status(ErrorCode::INVALID_ARGUMENT, "tripped");
      }
      return Status();
    }

   private:
    float trigger_;
    WorkLog* log_;
  };
  // Works through its rows eight at a time, each step charging a buffer of 64 KiB; a block of
  // rows from `wait_from` on waits after its first step until the failure has happened.
  class SteppedNode : public RowWiseNode {
   public:
    SteppedNode(WorkLog* log, int wait_from) : log_(log), wait_from_(wait_from) {}
    Status execute(ValueStore& store, int n) const override {
      for (int r = 0; r < n; r += 8) {
        const Tensor step = Tensor::uninitialized(DataType::FLOAT32, 1, 16384);
        log_->rows += std::min(8, n - r);
        if (r == 0 && store.first_row >= wait_from_) {
          for (int k = 0; k < 10000 && !log_->tripped; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Time for the failing block's status to reach the executor.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      store.values[outputs[0]] = store.get(inputs[0]);
      return Status();
    }

   private:
    WorkLog* log_;
    int wait_from_;
  };
  constexpr int kRows = 8000;
  const TensorMap inputs = make_inputs(kRows);
  for (const int workers : {1, 4}) {
    WorkLog log;
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"a", "b"};
    // Blocks [0, 64), [64, 464), [464, 864), ...: the second one fails.
    add_node<LoggedTripwire>(*executor, {"a"}, {}, a_value(100), &log);
    add_node<SteppedNode>(*executor, {"a"}, {"same"}, &log, 464);
    set_outputs(*executor, {{"same", 1}});
    attach_pool(*executor, workers, 1);
    executor->max_block_rows = 400;
    PredictionMemory memory(inputs);
    EXPECT_EQ(message_of([&] { executor->predict_named(inputs, {}); }), "tripped");
    // In order: the first block's 64 rows. On the pool: those, and the first step of each block
    // of later rows already running.
    EXPECT_LE(log.rows.load(), 64 + (workers - 1) * 8) << workers << " workers";
    EXPECT_GE(log.rows.load(), 64) << workers << " workers";
  }
}

TEST(GraphExecutorBlocks, ManyConcurrentPredictionsShareOnePool) {
  const auto executor = make_mixed_graph(4, 16, nullptr);
  executor->max_block_rows = 40;
  const auto reference = make_mixed_graph(1, 64, nullptr);
  const TensorMap inputs = make_inputs(300);
  const TensorMap expected = reference->predict_named(inputs, {});
  const std::vector<float> X = make_flat_inputs(300);
  const auto flat_executor = make_numeric_graph(4, 16, nullptr);
  flat_executor->max_block_rows = 40;
  std::vector<float> flat_expected(300 * 8);
  flat_executor->predict_serial(X.data(), 300, flat_expected.data());

  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if ((t + round) % 3 == 0) {
          std::vector<float> out(flat_expected.size());
          flat_executor->predict(X.data(), 300, out.data());
          if (out != flat_expected) mismatches.fetch_add(1);
          continue;
        }
        const TensorMap actual = executor->predict_named(inputs, {});
        bool same = actual.size() == expected.size();
        for (const auto& [name, want] : expected) {
          auto it = actual.find(name);
          if (it == actual.end() || it->second.rows != want.rows || it->second.cols != want.cols) {
            same = false;
            continue;
          }
          if (want.dtype == DataType::STRING) {
            same = same && it->second.str_data() == want.str_data();
            continue;
          }
          for (int r = 0; r < want.rows; ++r) {
            for (int c = 0; c < want.cols; ++c)
              same = same && it->second.get(r, c) == want.get(r, c);
          }
        }
        if (!same) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- Inputs ----------------------------------------------------------------------------------

TEST(GraphExecutorInputs, RequestedNamesSelectDeclaredOutputs) {
  struct Case {
    std::vector<std::string> names;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"y", "label", "text", "sparse", "pooled"}},
      {{"label"}, {"label"}},
      {{"nope"}, {}},
      {{"text", "nope", "y"}, {"text", "y"}},
  };
  for (int workers : {1, 4}) {
    const auto executor = make_mixed_graph(workers, 1, nullptr);
    for (const Case& c : cases) {
      const TensorMap out = executor->predict_named(make_inputs(10), c.names);
      std::set<std::string> got;
      for (const auto& entry : out) got.insert(entry.first);
      EXPECT_EQ(got, c.expected) << workers << " workers, " << ::testing::PrintToString(c.names);
    }
  }
}

// Only the requested outputs must exist: a declared output nobody produces fails the prediction
// only when it is asked for (or when every output is).
TEST(GraphExecutorInputs, UnrequestedOutputsNeedNotBeProduced) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"label"}, ""},
      {{"y", "nope"}, ""},
      {{"label", "ghost"}, "predict: output 'ghost' not produced"},
      {{}, "predict: output 'ghost' not produced"},
  };
  for (int workers : {1, 4}) {
    const auto executor = make_mixed_graph(workers, 1, nullptr);
    executor->outputs.push_back({"ghost", 1});
    executor->total_width += 1;
    for (const Case& c : cases) {
      const std::string label =
          std::to_string(workers) + " workers, " + ::testing::PrintToString(c.names);
      if (c.error.empty()) {
        EXPECT_EQ(executor->predict_named(make_inputs(10), c.names).size(), 1u) << label;
      } else {
        EXPECT_EQ(message_of([&] { executor->predict_named(make_inputs(10), c.names); }), c.error)
            << label;
      }
    }
  }
}

// Declared inputs are fed as FLOAT32 (numbers) or STRING, each cut to its chunk's rows.
TEST(GraphExecutorInputs, InputsReachNodesAsFloat32OrText) {
  auto make = [](int workers) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"i", "s", "f"};
    set_outputs(*executor, {{"i", 1}, {"s", 2}, {"f", 1}});
    attach_pool(*executor, workers, 1);
    return executor;
  };
  constexpr int kRows = 7;
  std::vector<unsigned char> ints(kRows * sizeof(int64_t)), doubles(kRows * sizeof(double));
  Tensor text;
  text.dtype = DataType::STRING;
  text.rows = kRows;
  text.cols = 2;
  text.extras = std::make_unique<Tensor::Extras>();
  for (int r = 0; r < kRows; ++r) {
    const int64_t i = 1000 + r;
    const double f = r + 0.5;
    std::memcpy(ints.data() + r * sizeof(i), &i, sizeof(i));
    std::memcpy(doubles.data() + r * sizeof(f), &f, sizeof(f));
    text.extras->strings.push_back("s" + std::to_string(r));
    text.extras->strings.push_back("t" + std::to_string(r));
  }
  TensorMap inputs;
  inputs["i"] = Tensor::from_raw(DataType::INT64, kRows, 1, std::move(ints));
  inputs["f"] = Tensor::from_raw(DataType::FLOAT64, kRows, 1, std::move(doubles));
  inputs["s"] = std::move(text);

  for (int workers : {1, 3}) {
    const TensorMap out = make(workers)->predict_named(inputs, {});
    EXPECT_EQ(out.at("i").dtype, DataType::FLOAT32);
    EXPECT_EQ(out.at("f").dtype, DataType::FLOAT32);
    EXPECT_EQ(out.at("s").dtype, DataType::STRING);
    EXPECT_EQ(out.at("s").str_data(), inputs.at("s").str_data()) << workers << " workers";
    for (int r = 0; r < kRows; ++r) {
      EXPECT_EQ(out.at("i").get(r, 0), 1000 + r) << workers << " workers";
      EXPECT_EQ(out.at("f").get(r, 0), r + 0.5) << workers << " workers";
    }
  }
}

TEST(GraphExecutorInputs, DenseFloatInputsAreReadInPlaceAndOutputsOwnTheirElements) {
  constexpr int kRows = 7, kCols = 3;
  for (int workers : {1, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    InputSightings log;
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"a"};
    executor->max_block_rows = 3;
    add_node<InputProbeNode>(*executor, {"a"}, {}, &log);
    set_outputs(*executor, {{"a", kCols}});
    attach_pool(*executor, workers, 1);
    TensorMap result;
    std::vector<const void*> starts;
    {
      std::vector<float> values(kRows * kCols);
      for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i);
      TensorMap inputs;
      inputs["a"] = Tensor::from_floats(kRows, kCols, values);
      const auto* first = static_cast<const float*>(inputs.at("a").data());
      // Blocks of 3, 3 and 1 rows, on the calling thread or on the pool.
      for (int start : {0, 3, 6}) starts.push_back(first + start * kCols);
      result = executor->predict_named(inputs, {});
    }
    // The nodes read the caller's rows where they are...
    std::vector<const void*> seen;
    for (const auto& sighting : log.seen) {
      EXPECT_TRUE(sighting.view);
      seen.push_back(sighting.data);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, starts);
    // ... and an output that is an input holds its own copy, which outlives the caller's tensor.
    const Tensor& a = result.at("a");
    EXPECT_FALSE(a.extras && a.extras->external);
    ASSERT_EQ(a.rows, kRows);
    for (int i = 0; i < kRows * kCols; ++i) EXPECT_EQ(a.get(i / kCols, i % kCols), 0.5 * i);
  }
}

TEST(GraphExecutorInputs, SingleTensorSuppliesEveryDeclaredInput) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> tensors;  // name, columns
    std::string error;                                 // empty: success
  };
  const Case cases[] = {
      {"three columns", {{"x", 3}}, ""},
      {"extra columns ignored", {{"x", 5}}, ""},
      {"too narrow", {{"x", 2}}, "predict: input has 2 features, model expects 3"},
      {"two tensors", {{"x", 3}, {"y", 3}}, "predict: missing input 'a'"},
  };
  constexpr int kRows = 5;
  for (int workers : {1, 4}) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"a", "b", "c"};
    set_outputs(*executor, {{"a", 1}, {"b", 1}, {"c", 1}});
    attach_pool(*executor, workers, 1);
    for (const Case& c : cases) {
      TensorMap inputs;
      for (const auto& [name, cols] : c.tensors) {
        std::vector<unsigned char> bytes(static_cast<size_t>(kRows) * cols * sizeof(int64_t));
        for (int k = 0; k < kRows * cols; ++k) {
          const int64_t v = 10 * (k / cols) + k % cols;  // row r, column j holds 10r + j
          std::memcpy(bytes.data() + k * sizeof(v), &v, sizeof(v));
        }
        inputs[name] = Tensor::from_raw(DataType::INT64, kRows, cols, std::move(bytes));
      }
      const std::string label = std::string(c.what) + ", " + std::to_string(workers) + " workers";
      if (!c.error.empty()) {
        EXPECT_EQ(message_of([&] { executor->predict_named(inputs, {}); }), c.error) << label;
        continue;
      }
      const TensorMap out = executor->predict_named(inputs, {});
      const char* names[] = {"a", "b", "c"};
      for (int j = 0; j < 3; ++j) {
        const Tensor& t = out.at(names[j]);
        ASSERT_EQ(t.rows, kRows) << label;
        ASSERT_EQ(t.cols, 1) << label;
        for (int r = 0; r < kRows; ++r) EXPECT_EQ(t.get(r, 0), 10 * r + j) << label;
      }
    }
  }
}

// Rows come from the first declared input, whatever the map's order; longer inputs give their
// first rows, shorter ones are refused.
TEST(GraphExecutorInputs, RowCountComesFromTheFirstDeclaredInput) {
  struct Case {
    int zeta_rows;
    int alpha_rows;
    int workers;
    std::string error;
  };
  const Case cases[] = {
      {5, 8, 1, ""},
      {5, 8, 2, ""},
      {600, 2000, 4, ""},
      {5, 3, 1, "predict: input 'alpha' has 3 rows, needs 5"},
      {1000, 999, 8, "predict: input 'alpha' has 999 rows, needs 1000"},
  };
  for (const Case& c : cases) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"zeta", "alpha"};  // the first declared is not the smallest name
    add_node<AffineConcatNode>(*executor, {"zeta", "alpha"}, {"both"}, 1.0f, 0.0f);
    set_outputs(*executor, {{"both", 2}});
    attach_pool(*executor, c.workers, 1);

    std::vector<float> zeta(static_cast<size_t>(c.zeta_rows)),
        alpha(static_cast<size_t>(c.alpha_rows));
    for (int r = 0; r < c.zeta_rows; ++r) zeta[r] = float(r);
    for (int r = 0; r < c.alpha_rows; ++r) alpha[r] = float(-r);
    // Both insertion orders, so the map's incidental iteration order cannot decide.
    for (bool zeta_first : {false, true}) {
      TensorMap inputs;
      if (zeta_first) inputs["zeta"] = Tensor::from_floats(c.zeta_rows, 1, zeta);
      inputs["alpha"] = Tensor::from_floats(c.alpha_rows, 1, alpha);
      inputs["zeta"] = Tensor::from_floats(c.zeta_rows, 1, zeta);

      const std::string label = std::to_string(c.zeta_rows) + "/" + std::to_string(c.alpha_rows) +
                                ", " + std::to_string(c.workers) + " workers" +
                                (zeta_first ? ", zeta inserted first" : "");
      if (!c.error.empty()) {
        EXPECT_EQ(message_of([&] { executor->predict_named(inputs, {}); }), c.error) << label;
        continue;
      }
      const TensorMap out = executor->predict_named(inputs, {});
      const Tensor& both = out.at("both");
      ASSERT_EQ(both.rows, c.zeta_rows) << label;
      for (int r = 0; r < c.zeta_rows; ++r) {
        ASSERT_EQ(both.get(r, 0), r) << label;
        ASSERT_EQ(both.get(r, 1), -r) << label;
      }
    }
  }
}

TEST(GraphExecutorInputs, ModelWithoutDeclaredInputsTakesRowsFromTheSmallestName) {
  auto executor = std::make_unique<GraphExecutor>();
  add_node<RowCountNode>(*executor, {}, {"n"});
  set_outputs(*executor, {{"n", 1}});
  std::vector<std::pair<std::string, int>> entries = {{"b", 2}, {"m", 4}, {"z", 3}};
  do {  // every insertion order
    TensorMap inputs;
    for (const auto& [name, rows] : entries) {
      inputs[name] = Tensor::from_floats(rows, 1, std::vector<float>(rows, 1.0f));
    }
    const TensorMap out = executor->predict_named(inputs, {});
    EXPECT_EQ(out.at("n").rows, 2) << "first inserted: " << entries.front().first;
    EXPECT_EQ(out.at("n").get(0, 0), 2);
  } while (std::next_permutation(entries.begin(), entries.end()));
  EXPECT_TRUE(executor->predict_named(TensorMap(), {}).empty());
}

// Without declared inputs, each input is bound under its own name as a declared one would be:
// numbers as FLOAT32, text as it is, cut to the run's rows, and an input too short refused.
TEST(GraphExecutorInputs, ModelWithoutDeclaredInputsReadsEachInputByItsName) {
  auto executor = std::make_unique<GraphExecutor>();
  add_node<AffineConcatNode>(*executor, {"x", "w"}, {"y"}, 2.0f, 1.0f);
  add_node<TextNode>(*executor, {"x"}, {"text"});
  set_outputs(*executor, {{"y", 2}, {"text", 2}, {"s", 1}});
  const std::vector<double> w = {1.5, -2.0, 4.0};
  std::vector<unsigned char> w_bytes(w.size() * sizeof(double));
  std::memcpy(w_bytes.data(), w.data(), w_bytes.size());
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(3, 1, {0.0f, 1.0f, 2.0f});
  inputs["w"] = Tensor::from_raw(DataType::FLOAT64, 3, 1, std::move(w_bytes));
  inputs["s"] = Tensor::from_strings(3, 1, {"a", "b", "c"});
  const TensorMap out = executor->predict_named(inputs, {});
  ASSERT_EQ(out.at("y").rows, 3);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(out.at("y").get(r, 0), 2.0 * r + 1.0);
    EXPECT_EQ(out.at("y").get(r, 1), 2.0 * w[r] + 1.0);
  }
  EXPECT_EQ(out.at("s").str_data(), inputs.at("s").str_data());
  EXPECT_EQ(out.at("text").rows, 3);

  inputs["a"] = Tensor::from_floats(2, 1, {0.0f, 1.0f});  // the smallest name: a run of 2 rows
  const TensorMap cut = executor->predict_named(inputs, {"s"});
  EXPECT_EQ(cut.at("s").str_data(), (std::vector<std::string>{"a", "b"}));
  TensorMap short_text;
  short_text["a"] = Tensor::from_floats(5, 1, std::vector<float>(5, 0.0f));
  short_text["s"] = inputs.at("s");
  EXPECT_EQ(message_of([&] { executor->predict_named(short_text, {"s"}); }),
            "predict: input 's' has 3 rows, needs 5");
}

TEST(GraphExecutorInputs, EmptyMapOrZeroRowsGiveAnEmptyResult) {
  ProbeLog log;
  const auto executor = make_mixed_graph(4, 1, &log);
  TensorMap zero = make_inputs(0);
  EXPECT_TRUE(executor->predict_named(TensorMap(), {}).empty());
  EXPECT_TRUE(executor->predict_named(zero, {}).empty());
  const float* no_rows = nullptr;
  float* no_out = nullptr;
  executor->predict(no_rows, 0, no_out);
  executor->predict_serial(no_rows, -3, no_out);
  EXPECT_EQ(log.runs.load(), 0);
}

// ---- Values and outputs ----------------------------------------------------------------------

TEST(GraphExecutorOutputs, ConstantOutputIsReturnedOnceAndInputsCanBeOverwritten) {
  for (int workers : {1, 4}) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"a"};
    executor->constants["k"] = std::make_shared<const Tensor>(Tensor::from_floats(1, 3, {7, 8, 9}));
    // The first node replaces input a; the second must read the replacement.
    add_node<AffineConcatNode>(*executor, {"a"}, {"a"}, 10.0f, 0.0f);
    add_node<AffineConcatNode>(*executor, {"a"}, {"y"}, 1.0f, 1.0f);
    set_outputs(*executor, {{"k", 3}, {"y", 1}, {"a", 1}});
    attach_pool(*executor, workers, 1);
    TensorMap inputs;
    inputs["a"] = Tensor::from_floats(6, 1, {0, 1, 2, 3, 4, 5});
    const TensorMap out = executor->predict_named(inputs, {});
    const Tensor& k = out.at("k");
    ASSERT_EQ(k.rows, 1) << workers << " workers";
    EXPECT_EQ(k.get(0, 2), 9);
    for (int r = 0; r < 6; ++r) {
      EXPECT_EQ(out.at("a").get(r, 0), 10 * r) << workers << " workers";
      EXPECT_EQ(out.at("y").get(r, 0), 10 * r + 1) << workers << " workers";
    }
  }
}

TEST(GraphExecutorOutputs, FlatPathNeverWritesPastTheRow) {
  // Outputs of 2 + 1 columns against a declared row of 2: the label column has no room.
  for (int workers : {1, 3}) {
    auto executor = std::make_unique<GraphExecutor>();
    executor->input_names = {"a", "b"};
    add_node<AffineConcatNode>(*executor, {"a", "b"}, {"y"}, 1.0f, 0.0f);
    add_node<LabelNode>(*executor, {"b"}, {"label"});
    executor->outputs = {{"y", 1}, {"label", 1}};
    executor->total_width = 2;
    attach_pool(*executor, workers, 1);
    constexpr int kRows = 6;
    const std::vector<float> X = make_flat_inputs(kRows);
    std::vector<float> out(kRows * 2 + 4, -9.0f);  // four guard values past the block
    executor->predict(X.data(), kRows, out.data());
    for (int r = 0; r < kRows; ++r) {
      EXPECT_EQ(out[r * 2], a_value(r)) << workers << " workers, row " << r;
      EXPECT_EQ(out[r * 2 + 1], b_value(r)) << workers << " workers, row " << r;
    }
    EXPECT_EQ(std::vector<float>(out.end() - 4, out.end()), std::vector<float>(4, -9.0f));
  }
}

// ---- Failures --------------------------------------------------------------------------------

TEST(GraphExecutorFailures, EveryFailureReachesTheCallerWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(GraphExecutor&)> extend;  // adds the faulty part to the numeric graph
    std::function<void(TensorMap&)> spoil;       // spoils the inputs
    std::string named_message;
    std::string flat_message;  // empty: the flat path is not affected
  };
  const float late = a_value(900);  // only in the last chunks of a split run
  const std::vector<Case> cases = {
      {"failed status",
       [&](GraphExecutor& e) { add_node<TripwireNode>(e, {"a"}, {}, late, false); }, nullptr,
       "tripped on 225.000000", "tripped on 225.000000"},
      {"exception in a node",
       [&](GraphExecutor& e) { add_node<TripwireNode>(e, {"a"}, {}, late, true); }, nullptr,
       "tripped on 225.000000", "tripped on 225.000000"},
      {"lookup of an unknown value",
       [](GraphExecutor& e) { add_node<ReaderNode>(e, {"nowhere"}, {}); }, nullptr,
       "zyvo: graph value 'nowhere' not found", "zyvo: graph value 'nowhere' not found"},
      {"declared output never produced",
       [](GraphExecutor& e) {
         e.outputs.push_back({"ghost", 1});
         e.total_width += 1;
       },
       nullptr, "predict: output 'ghost' not produced", "graph: output 'ghost' not produced"},
      {"constant output of one row on the flat path",
       [](GraphExecutor& e) {
         e.constants["k"] = std::make_shared<const Tensor>(Tensor::from_floats(1, 1, {1}));
         e.outputs.push_back({"k", 1});
         e.total_width += 1;
       },
       nullptr, "", "graph: output 'k' has 1 rows, needs 1000"},
      {"missing input", nullptr, [](TensorMap& m) { m.erase("b"); }, "predict: missing input 'b'",
       ""},
      {"short input", nullptr,
       [](TensorMap& m) { m["b"] = Tensor::from_floats(999, 1, std::vector<float>(999, 0.0f)); },
       "predict: input 'b' has 999 rows, needs 1000", ""},
  };
  constexpr int kRows = 1000;
  for (const Case& c : cases) {
    for (int workers : {1, 8}) {
      const std::string label = std::string(c.what) + ", " + std::to_string(workers) + " workers";
      auto executor = make_numeric_graph(1, 64, nullptr);
      if (c.extend) c.extend(*executor);
      attach_pool(*executor, workers, 64);
      TensorMap inputs = make_inputs(kRows);
      if (c.spoil) c.spoil(inputs);
      if (c.named_message.empty()) {
        EXPECT_NO_THROW(executor->predict_named(inputs, {})) << label;
      } else {
        EXPECT_EQ(message_of([&] { executor->predict_named(inputs, {}); }), c.named_message)
            << label;
      }
      if (!c.flat_message.empty()) {
        const std::vector<float> X = make_flat_inputs(kRows);
        std::vector<float> out(static_cast<size_t>(kRows) * executor->total_width);
        // An output that does not follow the rows keeps the run whole: the same failure however
        // many workers there are.
        EXPECT_EQ(message_of([&] { executor->predict(X.data(), kRows, out.data()); }),
                  c.flat_message)
            << label;
      }
      // A failed prediction leaves the executor and its pool usable.
      if (workers > 1) {
        TensorMap good = make_inputs(kRows);
        executor->outputs.resize(4);
        executor->total_width = 8;
        executor->nodes.resize(4);  // drop the faulty node, if any
        EXPECT_EQ(executor->predict_named(good, {}).at("y").rows, kRows) << label;
      }
    }
  }
  EXPECT_EQ(UserFunctionContext::current(), nullptr);
}

}  // namespace
}  // namespace graph_executor_test
}  // namespace zyvo::rt::impl
