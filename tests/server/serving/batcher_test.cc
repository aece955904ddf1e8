/*
 * Tests the queue that merges compatible requests into one model call and cuts the outputs back
 * into one answer per request, and the registry that hands out such a queue per model and version.
 * The Batcher tests run against a fake model that records its calls, so they check both what a
 * caller receives and what the model was asked. A flush comes from a full batch, a passed time-out
 * or shutdown; tests that need a full batch use a time-out too long to interfere. To control what
 * is queued, they hold a model call, submit more requests, then release it. The registry tests
 * load real model files instead.
 */
#include "server/serving/batcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/serving/config.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/serving/prediction_workers.h"
#include "support/batch_metrics.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo_server {
namespace batcher_test {
namespace {

using batch_metrics::metric;
using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::raw_tensor;
using ::zyvo::rt::testing::StatusIs;
using ::zyvo::rt::testing::string_tensor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::TensorMap;
using Result = zyvo::rt::StatusOr<TensorMap>;
using Names = std::vector<std::string>;

// It exceeds the 20 seconds that get() allows, so a batch that fails to flush on reaching its size
// shows up as a test failure and not as a slow pass.
constexpr auto kLong = 60000ms;  // a batch time-out no test waits for

// Row-major FLOAT32 values r * 10 + c + base, so every row of every request is distinct.
Tensor floats(int rows, int cols, float base) {
  // For example, floats(2, 3, 100) holds 100, 101, 102, 110, 111, 112. Beyond 10 columns the
  // values of neighbouring rows overlap, so a cell no longer identifies its row by value alone.
  std::vector<float> values;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) values.push_back(base + static_cast<float>(r * 10 + c));
  }
  return Tensor::from_floats(rows, cols, std::move(values));
}

// The element bytes of a DENSE or SCALAR tensor.
std::vector<unsigned char> bytes_of(const Tensor& t) {
  // The size comes from the shape, not from the storage, so the tensor must really hold rows *
  // cols elements. A tensor without rows yields an empty vector and its pointer is not used.
  const size_t n = static_cast<size_t>(t.rows) * t.cols * Tensor::elem_size(t.dtype);
  const auto* p = static_cast<const unsigned char*>(t.data());
  return n == 0 ? std::vector<unsigned char>{} : std::vector<unsigned char>(p, p + n);
}

// A stand-in for a loaded model. Records every call; by default answers, for a FLOAT32 input
// "x", "x_double" (every value doubled) and "x_rowsum" (rows x 1), filtered by the requested
// names. `hold` makes the next call wait, after announcing itself, until `release`.
class FakeModel {
 public:
  // Holds its own copies of the map and the names, taken when the call arrives, so a test can
  // inspect them after the batcher is gone.
  struct Call {
    TensorMap inputs;
    Names names;
  };

  // Runs on the thread that makes the prediction and outside mutex_, so a replacement must do its
  // own locking for state it shares with the test. Set it before the first request is submitted.
  std::function<Result(const TensorMap&, const Names&)> respond =
      [](const TensorMap& in, const Names& names) { return default_answer(in, names); };

  // Static, so that a test can also compute what a request would receive if predicted alone and
  // compare it with the batcher's answer. The row {5, 6} gives x_double {10, 12} and x_rowsum
  // {11}. Without an input "x" the answer is an empty map, not an error.
  static Result default_answer(const TensorMap& in, const Names& names) {
    TensorMap out;
    const auto it = in.find("x");
    if (it == in.end()) return out;
    const Tensor& x = it->second;
    std::vector<float> twice, sums;
    for (int r = 0; r < x.rows; ++r) {
      float sum = 0;
      for (int c = 0; c < x.cols; ++c) {
        twice.push_back(static_cast<float>(2 * x.get(r, c)));
        sum += static_cast<float>(x.get(r, c));
      }
      sums.push_back(sum);
    }
    // An empty list of names means every output, the same meaning it has in a submitted request.
    auto wanted = [&](const char* name) {
      return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    if (wanted("x_double")) out["x_double"] = Tensor::from_floats(x.rows, x.cols, twice);
    if (wanted("x_rowsum")) out["x_rowsum"] = Tensor::from_floats(x.rows, 1, sums);
    return out;
  }

  // The returned function captures this, so the model must outlive the batcher that uses it. The
  // tests ensure this by declaring the model first, which destroys it last.
  Batcher::PredictFn fn() {
    return [this](const TensorMap& in, const Names& names) -> Result {
      {
        std::unique_lock lock(mutex_);
        // Recorded before a possible hold, so a held call already counts in calls().
        calls_.push_back({in, names});
        if (hold_) {
          // Clearing the flag here limits the hold to one call; later calls pass straight through,
          // even while the test has not looked yet.
          hold_ = false;
          held_ = true;
          cv_.notify_all();
          // Waiting gives up mutex_, which lets the test thread enter release() or calls() while
          // the prediction is held. Holding the lock throughout would deadlock.
          cv_.wait(lock, [this] { return !held_; });
        }
      }
      return respond(in, names);
    };
  }

  // Call this before submitting the request to be caught. The order is hold(), submit,
  // wait_until_held(), queue more requests, release().
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Returns once a call has reached the model, which proves that its requests have left the queue.
  // It has no time limit, so it must follow a hold() and a submission that will be flushed.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  std::vector<Call> calls_;
};

// Fails the test if no answer has come within 20 seconds. Taking the result empties the future, so
// each future can be passed here once.
Result get(std::future<Result>& future) {
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

TensorMap one(const char* name, Tensor t) {
  TensorMap m;
  m[name] = std::move(t);
  return m;
}

// The two submissions fill a batch of two, which triggers the flush. They come from separate
// threads, so either request may be queued first, and the futures are read after both threads have
// been joined.
TEST(Batcher, ConcurrentRequestsMergeIntoOnePredictionAndSplitBack) {
  static int run = 0;  // the metrics are process-wide: a fresh model label per run
  const std::string label = "merge_3_2_" + std::to_string(run++);
  FakeModel model;
  auto batcher = std::make_unique<Batcher>(model.fn(), label, 2, kLong);
  std::future<Result> first, second;
  std::thread a([&] { first = batcher->submit(one("x", floats(3, 4, 0)), {}); });
  std::thread b([&] { second = batcher->submit(one("x", floats(2, 4, 100)), {}); });
  a.join();
  b.join();
  Result r1 = get(first);
  Result r2 = get(second);
  ASSERT_TRUE(r1.ok()) << r1.message();
  ASSERT_TRUE(r2.ok()) << r2.message();

  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Rows add up, 3 + 2 = 5, while the column count stays that of the parts.
  const Tensor& merged = calls[0].inputs.at("x");
  EXPECT_EQ(merged.rows, 5);
  EXPECT_EQ(merged.cols, 4);
  // Queue order decides which request's rows come first.
  std::vector<double> want = elements_of(floats(3, 4, 0));
  const std::vector<double> rows_b = elements_of(floats(2, 4, 100));
  // The first request's values start at 0 and the second's at 100, so the top left cell tells
  // which request was queued first.
  if (merged.get(0, 0) == 100) {
    want.insert(want.begin(), rows_b.begin(), rows_b.end());
  } else {
    want.insert(want.end(), rows_b.begin(), rows_b.end());
  }
  EXPECT_EQ(elements_of(merged), want);

  const Tensor& d1 = r1.value().at("x_double");
  const Tensor& d2 = r2.value().at("x_double");
  EXPECT_EQ(d1.rows, 3);
  EXPECT_EQ(d2.rows, 2);
  EXPECT_EQ(
      elements_of(d1),
      elements_of(FakeModel::default_answer(one("x", floats(3, 4, 0)), {}).value().at("x_double")));
  // The second request's rows are 100 to 103 and 110 to 113, giving the sums 406 and 446.
  // Receiving the other request's rows would give sums below 100.
  EXPECT_EQ(elements_of(r2.value().at("x_rowsum")),
            (std::vector<double>{100 + 101 + 102 + 103, 110 + 111 + 112 + 113}));

  batcher.reset();
  const std::string model_label = "{model=\"" + label + "\"";
  // The batch size metric counts requests, not rows: the single flush adds 2, although 5 rows were
  // merged. Buckets are cumulative, so a size of 2 is absent from le="1" and present in le="2".
  EXPECT_EQ(metric("zyvo_batch_size_count" + model_label + "}"), "1");
  EXPECT_EQ(metric("zyvo_batch_size_bucket" + model_label + ",le=\"1\"}"), "0");
  EXPECT_EQ(metric("zyvo_batch_size_bucket" + model_label + ",le=\"2\"}"), "1");
  EXPECT_EQ(metric("zyvo_batch_size_sum" + model_label + "}"), "2");
}

// Each case is merged with concat_rows and then cut at the original row counts with split_rows,
// which must restore the parts. The expected bytes are the parts' bytes one after another, since
// row-major tensors of equal width join without rearranging.
TEST(Batcher, MergeAndSplitKeepEveryElementType) {
  struct Case {
    const char* name;
    std::vector<Tensor> parts;
  };
  std::vector<Case> cases;
  cases.push_back({"float32", {}});
  cases.back().parts.push_back(floats(2, 3, 0));
  cases.back().parts.push_back(floats(1, 3, 50));
  cases.push_back({"int64", {}});
  cases.back().parts.push_back(
      raw_tensor<unsigned char>(DataType::INT64, 1, 2, std::vector<unsigned char>(16, 7)));
  cases.back().parts.push_back(
      raw_tensor<unsigned char>(DataType::INT64, 2, 2, std::vector<unsigned char>(32, 9)));
  cases.push_back({"float64 one cell", {}});
  cases.back().parts.push_back(
      raw_tensor<unsigned char>(DataType::FLOAT64, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  cases.push_back({"bool cells", {}});
  cases.back().parts.push_back(raw_tensor<unsigned char>(DataType::BOOL, 1, 1, {1}));
  cases.back().parts.push_back(raw_tensor<unsigned char>(DataType::BOOL, 1, 1, {0}));
  cases.back().parts.push_back(raw_tensor<unsigned char>(DataType::BOOL, 2, 1, {1, 1}));
  cases.push_back({"int16", {}});
  cases.back().parts.push_back(
      raw_tensor<unsigned char>(DataType::INT16, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}));
  cases.push_back({"uint8", {}});
  cases.back().parts.push_back(raw_tensor<unsigned char>(DataType::UINT8, 1, 3, {1, 2, 3}));
  cases.back().parts.push_back(raw_tensor<unsigned char>(DataType::UINT8, 1, 3, {4, 5, 6}));
  cases.push_back({"strings", {}});
  cases.back().parts.push_back(string_tensor(2, 2, {"a", "b", "c", "d"}));
  cases.back().parts.push_back(string_tensor(1, 2, {"e", ""}));
  cases.push_back({"single string", {}});
  cases.back().parts.push_back(string_tensor(1, 1, {"only"}));
  cases.push_back({"zero-row part", {}});
  cases.back().parts.push_back(floats(0, 3, 0));
  cases.back().parts.push_back(floats(2, 3, 7));
  cases.push_back({"zero rows only", {}});
  cases.back().parts.push_back(floats(0, 2, 0));
  // The total is a single cell although there are two parts, so the merged tensor must become
  // SCALAR. The layout follows the resulting shape, not the number of parts.
  cases.push_back({"one cell from a zero-row part and a cell", {}});
  cases.back().parts.push_back(floats(0, 1, 0));
  cases.back().parts.push_back(floats(1, 1, 4));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const Tensor*> parts;
    std::vector<int> counts;
    int rows = 0;
    for (const Tensor& t : c.parts) {
      parts.push_back(&t);
      counts.push_back(t.rows);
      rows += t.rows;
    }
    const Tensor merged = Batcher::concat_rows(parts);
    const Tensor& first = c.parts.front();
    EXPECT_EQ(merged.dtype, first.dtype);
    EXPECT_EQ(merged.rows, rows);
    EXPECT_EQ(merged.cols, first.cols);
    // A 1 x 1 tensor is expected to be SCALAR unless it holds strings, which stay DENSE even for a
    // single cell.
    const bool one_cell = rows == 1 && first.cols == 1 && first.dtype != DataType::STRING;
    EXPECT_EQ(merged.layout, one_cell ? TensorLayout::SCALAR : TensorLayout::DENSE);
    if (first.dtype == DataType::STRING) {
      std::vector<std::string> want;
      for (const Tensor& t : c.parts)
        want.insert(want.end(), t.str_data().begin(), t.str_data().end());
      EXPECT_EQ(merged.str_data(), want);
      // Strings live in str_data() and leave the byte store unallocated, so their contents are
      // compared separately from the byte path below.
      EXPECT_EQ(merged.store.data, nullptr);
    } else {
      std::vector<unsigned char> want;
      for (const Tensor& t : c.parts) {
        const auto b = bytes_of(t);
        want.insert(want.end(), b.begin(), b.end());
      }
      EXPECT_EQ(bytes_of(merged), want);
      if (rows == 0) {
        EXPECT_EQ(merged.store.data, nullptr);
      }
    }

    const std::vector<Tensor> slices = Batcher::split_rows(merged, counts);
    ASSERT_EQ(slices.size(), c.parts.size());
    for (size_t i = 0; i < slices.size(); ++i) {
      const Tensor& s = slices[i];
      const Tensor& p = c.parts[i];
      EXPECT_EQ(s.dtype, p.dtype);
      EXPECT_EQ(s.rows, p.rows);
      EXPECT_EQ(s.cols, p.cols);
      // The layout is decided anew for each slice. The BOOL case merges to a DENSE tensor of 4 x
      // 1, and the counts 1, 1, 2 cut it into SCALAR, SCALAR and DENSE.
      const bool cell = s.rows == 1 && s.cols == 1 && s.dtype != DataType::STRING;
      EXPECT_EQ(s.layout, cell ? TensorLayout::SCALAR : TensorLayout::DENSE) << i;
      if (p.dtype == DataType::STRING) {
        EXPECT_EQ(s.str_data(), p.str_data());
      } else {
        EXPECT_EQ(bytes_of(s), bytes_of(p)) << i;
      }
      if (s.rows == 0) {
        EXPECT_EQ(s.store.data, nullptr);
      }
    }
  }
}

// A view points at memory it does not own through extras->external, so the merge has to read there
// and not in the tensor's own store. The array is static and therefore outlives the view.
TEST(Batcher, MergeReadsThroughAViewsExternalData) {
  static const float kView[] = {1.5f, 2.5f, 3.5f, 4.5f};
  Tensor view;
  view.dtype = DataType::FLOAT32;
  view.rows = 2;
  view.cols = 2;
  view.extras = std::make_unique<Tensor::Extras>();
  view.extras->external = kView;
  const Tensor tail = floats(1, 2, 9);
  const Tensor merged = Batcher::concat_rows({&view, &tail});
  EXPECT_EQ(elements_of(merged), (std::vector<double>{1.5, 2.5, 3.5, 4.5, 9, 10}));
  // The counts differ from the parts on purpose. The parts had 2 and 1 rows, the cut asks for 1
  // and 2, so the second slice spans the end of the view and the tail.
  const auto slices = Batcher::split_rows(merged, {1, 2});
  EXPECT_EQ(elements_of(slices[0]), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(elements_of(slices[1]), (std::vector<double>{3.5, 4.5, 9, 10}));
}

// A sparse output of one row per row is cut into the cells of each request's rows: what a
// prediction of those rows alone gives, with the merged output's default.
TEST(Batcher, SparseOutputsAreCutIntoEachRequestsCells) {
  // Rows of 0, 2, 1 and 0 stored cells.
  const Tensor merged =
      Tensor::sparse_csr_f32(4, 3, {1.0f, 2.0f, 3.0f}, {0, 2, 1}, {0, 0, 2, 3, 3}, 0.5f);
  ASSERT_EQ(merged.layout, TensorLayout::SPARSE_CSR);
  // Row pointers are rebased to start at 0 in each slice. Rows 2 and 3 have the merged pointers 2,
  // 3, 3, which become 0, 1, 1. The middle request asks for no rows and still gets the one leading
  // pointer, {0}.
  const std::vector<Tensor> slices = Batcher::split_rows(merged, {2, 0, 2});
  struct Want {
    int rows;
    std::vector<int32_t> indices;
    std::vector<int32_t> indptr;
    std::vector<float> values;
  };
  const Want wants[] = {
      {2, {0, 2}, {0, 0, 2}, {1.0f, 2.0f}}, {0, {}, {0}, {}}, {2, {1}, {0, 1, 1}, {3.0f}}};
  ASSERT_EQ(slices.size(), std::size(wants));
  for (size_t i = 0; i < slices.size(); ++i) {
    SCOPED_TRACE(i);
    const Tensor& slice = slices[i];
    ASSERT_EQ(slice.layout, TensorLayout::SPARSE_CSR);
    EXPECT_EQ(slice.rows, wants[i].rows);
    EXPECT_EQ(slice.cols, 3);
    const Tensor::Csr& csr = *slice.extras->csr;
    EXPECT_EQ(csr.indices, wants[i].indices);
    EXPECT_EQ(csr.indptr, wants[i].indptr);
    // The values are stored as raw bytes, so the element count is the byte size divided by the
    // size of a float. The copy is skipped for an empty slice, where data() may be null.
    std::vector<float> values(csr.values.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), csr.values.data(), csr.values.size());
    EXPECT_EQ(values, wants[i].values);
    EXPECT_EQ(csr.default_value, 0.5);
  }

  // Through the batcher: one merged call, each request its own rows' cells.
  FakeModel model;
  model.respond = [](const TensorMap& in, const Names&) -> Result {
    return one("out", Tensor::to_sparse(in.at("x"), 0.0f));
  };
  Batcher batcher(model.fn(), "sparse_cut", 2, kLong);
  const Tensor a = Tensor::from_floats(2, 2, {0, 1, 2, 0});
  const Tensor b = Tensor::from_floats(1, 2, {0, 3});
  auto fa = batcher.submit(one("x", a), {"out"});
  auto fb = batcher.submit(one("x", b), {"out"});
  const Result ra = get(fa);
  const Result rb = get(fb);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(model.calls().size(), 1u);
  // The reference is made by the same to_sparse on one request's input. Equal pointers, indices
  // and values show that being merged with the other request left no trace in the answer.
  for (const auto& [result, input] : {std::pair{&ra, &a}, std::pair{&rb, &b}}) {
    const Tensor& out = result->value().at("out");
    const Tensor alone = Tensor::to_sparse(*input, 0.0f);
    ASSERT_EQ(out.layout, TensorLayout::SPARSE_CSR);
    EXPECT_EQ(out.rows, alone.rows);
    EXPECT_EQ(out.extras->csr->indptr, alone.extras->csr->indptr);
    EXPECT_EQ(out.extras->csr->indices, alone.extras->csr->indices);
    EXPECT_EQ(out.extras->csr->values, alone.extras->csr->values);
  }
}

// The shape of a tensor is a claim that its storage may not meet. Both functions must check it
// before copying and throw std::invalid_argument, since trusting the shape would read past the end
// of the storage.
TEST(Batcher, MergeAndSplitRefuseWhatTheyCannotCopy) {
  Tensor short_store = floats(1, 3, 0);
  short_store.rows = 4;  // claims 12 elements, holds 3
  // This tensor is well formed, yet it is refused as a part to merge: concat_rows takes no sparse
  // parts, whereas split_rows can cut a sparse tensor.
  const Tensor sparse = Tensor::sparse_csr_f32(2, 3, {1.0f}, {1}, {0, 1, 1}, 0.0f);
  ASSERT_EQ(sparse.layout, TensorLayout::SPARSE_CSR);
  Tensor short_pointers = Tensor::sparse_csr_f32(2, 3, {1.0f}, {1}, {0, 1, 1}, 0.0f);
  short_pointers.extras->csr->indptr.pop_back();  // two row pointers for two rows
  const Tensor x = floats(2, 3, 0);
  const Tensor wide = floats(2, 4, 0);
  const Tensor doubles =
      raw_tensor<unsigned char>(DataType::FLOAT64, 2, 3, std::vector<unsigned char>(48, 0));
  // The shape of 2 x 2 calls for four strings and only three are given.
  const Tensor few_strings = string_tensor(2, 2, {"a", "b", "c"});

  struct MergeCase {
    const char* name;
    std::vector<const Tensor*> parts;
  };
  const MergeCase merges[] = {
      {"no parts", {}},
      {"more columns", {&x, &wide}},
      {"other element type", {&x, &doubles}},
      {"sparse part", {&x, &sparse}},
      {"store shorter than its shape", {&short_store}},
      {"fewer strings than cells", {&few_strings}},
  };
  for (const MergeCase& c : merges) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Batcher::concat_rows(c.parts), std::invalid_argument);
  }

  struct SplitCase {
    const char* name;
    const Tensor* t;
    std::vector<int> counts;
    std::string message;
  };
  // The counts -1 and 3 add up to the 2 rows held, so a check of the sum alone would let them
  // pass. The short store and the missing string are refused although just the first row is asked
  // for, whose elements are present: the whole tensor is checked, not the rows requested.
  const SplitCase splits[] = {
      {"more rows than held", &x, {2, 1}, "zyvo: split asks for 3 rows of a tensor of 2"},
      {"negative count", &x, {-1, 3}, "zyvo: negative row count in split"},
      {"sparse without a pointer per row",
       &short_pointers,
       {2},
       "zyvo: tensor to split is not dense or sparse, or lacks some of its elements"},
      {"short store",
       &short_store,
       {1},
       "zyvo: tensor to split is not dense or sparse, or lacks some of its elements"},
      {"few strings",
       &few_strings,
       {1},
       "zyvo: tensor to split is not dense or sparse, or lacks some of its elements"},
  };
  for (const SplitCase& c : splits) {
    SCOPED_TRACE(c.name);
    try {
      // Any exception of another type escapes the handler below and fails the test, as does
      // returning normally.
      Batcher::split_rows(*c.t, c.counts);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The model is asked once for the union of the names; each request receives the names it asked
// for (all of them when it named none), as it would alone.
TEST(Batcher, EachRequestReceivesTheOutputsItNamed) {
  struct Case {
    const char* name;
    Names first, second;
    Names asked;                            // what the model is asked for
    Names first_received, second_received;  // sorted
  };
  // One request without names turns the merged list into an empty one, which asks the model for
  // everything; the other request still receives just x_double. In the repeats case the first
  // request fixes the order x_rowsum, x_double, and the second adds nothing new.
  const Case cases[] = {
      {"different names",
       {"x_double"},
       {"x_rowsum"},
       {"x_double", "x_rowsum"},
       {"x_double"},
       {"x_rowsum"}},
      {"one asks for all", {"x_double"}, {}, {}, {"x_double"}, {"x_double", "x_rowsum"}},
      {"repeats asked once, first-seen order",
       {"x_rowsum", "x_double"},
       {"x_double", "x_rowsum", "x_double"},
       {"x_rowsum", "x_double"},
       {"x_double", "x_rowsum"},
       {"x_double", "x_rowsum"}},
      {"same single name", {"x_double"}, {"x_double"}, {"x_double"}, {"x_double"}, {"x_double"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    Batcher batcher(model.fn(), "union_names", 2, kLong);
    auto f1 = batcher.submit(one("x", floats(1, 2, 0)), c.first);
    auto f2 = batcher.submit(one("x", floats(1, 2, 5)), c.second);
    const Names* expected[] = {&c.first_received, &c.second_received};
    // What the model gives each input alone with that request's own names, used as the reference
    // for the contents of each answer.
    const TensorMap alone[] = {
        FakeModel::default_answer(one("x", floats(1, 2, 0)), c.first).value(),
        FakeModel::default_answer(one("x", floats(1, 2, 5)), c.second).value()};
    int k = 0;
    for (auto* f : {&f1, &f2}) {
      Result r = get(*f);
      ASSERT_TRUE(r.ok()) << r.message();
      Names got;
      for (const auto& [name, t] : r.value()) {
        got.push_back(name);
        EXPECT_EQ(bytes_of(t), bytes_of(alone[k].at(name))) << name;
      }
      // The order in which the map yields its entries is not part of the check, so the names are
      // sorted to match the sorted lists in the table. The names asked of the model are compared
      // in order instead.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, *expected[k]);
      ++k;
    }
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].names, c.asked);
  }
}

// A merged prediction that fails is retried request by request, so that only a request that
// fails alone gets an error; a failed allocation goes to every request of the merged call. The
// batch is three requests of one row; a row holding kPoison makes the model fail (a bound that
// one request's input trips). In "shutdown" the batcher is destroyed while the merged call runs,
// with two more requests queued behind it.
TEST(Batcher, AMergedFailureIsRetriedPerRequest) {
  // Must not occur in a healthy request's row. The poisoned row is {666, 667}, while the other
  // bases lie between 0 and 40.
  static constexpr float kPoison = 666;
  const std::string refused = "zyvo: value 666 refused";
  auto poisoned = [](const TensorMap& in) {
    const std::vector<double> values = elements_of(in.at("x"));
    return std::find(values.begin(), values.end(), kPoison) != values.end();
  };
  // One entry describes both sides of a run: how the model answers call by call, and which error
  // or answer each request must then see.
  struct Case {
    const char* name;
    // The model's answer to call `index` (0: the merged call); may throw.
    std::function<Result(const TensorMap& in, const Names& names, int index)> respond;
    std::vector<float> bases;         // request i's row: floats(1, 2, bases[i])
    bool shut_down = false;           // destroy the batcher during the merged call
    std::vector<std::string> errors;  // per request: "" for its own answer, else the message
    int calls;                        // model calls; all but the first predict one request
  };
  const Case cases[] = {
      {"a merged failure one request causes",
       [&](const TensorMap& in, const Names& names, int) {
         return poisoned(in) ? Result(ErrorCode::RUNTIME_ERROR, refused)
                             : FakeModel::default_answer(in, names);
       },
       {0, kPoison, 20},
       false,
       {"", refused, ""},
       4},
      {"an exception one request causes",
       [&](const TensorMap& in, const Names& names, int) -> Result {
         if (poisoned(in)) throw std::runtime_error(refused);
         return FakeModel::default_answer(in, names);
       },
       {kPoison, 10, 20},
       false,
       {refused, "", ""},
       4},
      {"a failure every request causes",
       [](const TensorMap&, const Names&, int) {
         return Result(ErrorCode::RUNTIME_ERROR, "zyvo: node 'n' failed");
       },
       {0, 10, 20},
       false,
       {"zyvo: node 'n' failed", "zyvo: node 'n' failed", "zyvo: node 'n' failed"},
       4},
      {"a failure of the merged call alone",
       [](const TensorMap& in, const Names& names, int index) -> Result {
         // Throws an int, which a handler for std::exception would miss. The failure must be
         // caught all the same and followed by the retries.
         if (index == 0) throw 42;
         return FakeModel::default_answer(in, names);
       },
       {0, 10, 20},
       false,
       {"", "", ""},
       4},
      {"the merged rows past a bound that no request passes alone",
       [](const TensorMap& in, const Names& names, int) -> Result {
         // Depends on the rows and not on the call index: three merged rows break the bound, one
         // row on its own does not. The error therefore belongs to the batch and must not reach a
         // caller.
         if (in.at("x").rows > 1) {
           return Result(ErrorCode::REQUEST_TOO_LARGE,
                         "zyvo: the request needs at least 3 bytes of working memory, more than "
                         "the server's whole working-memory budget of 2 bytes");
         }
         return FakeModel::default_answer(in, names);
       },
       {0, 10, 20},
       false,
       {"", "", ""},
       4},
      {"the budget in use for the merged call",
       [](const TensorMap& in, const Names& names, int index) -> Result {
         if (index == 0) return Result(ErrorCode::UNAVAILABLE, "zyvo: budget in use");
         return FakeModel::default_answer(in, names);
       },
       {0, 10, 20},
       false,
       {"", "", ""},
       4},
      {"out of memory, thrown",
       [](const TensorMap& in, const Names& names, int index) -> Result {
         // Running out of memory stops the retries, so the model sees one call and the three
         // requests share its error.
         if (index == 0) throw std::bad_alloc();
         return FakeModel::default_answer(in, names);
       },
       {0, 10, 20},
       false,
       {"std::bad_alloc", "std::bad_alloc", "std::bad_alloc"},
       1},
      {"out of memory, reported",
       [](const TensorMap& in, const Names& names, int index) -> Result {
         // The code is the same RUNTIME_ERROR as for an ordinary node failure, which is retried.
         // What differs is the text std::bad_alloc in the message, so changing that text would
         // change how the failure is handled.
         if (index == 0) return Result(ErrorCode::RUNTIME_ERROR, "zyvo: node 'n': std::bad_alloc");
         return FakeModel::default_answer(in, names);
       },
       {0, 10, 20},
       false,
       {"zyvo: node 'n': std::bad_alloc", "zyvo: node 'n': std::bad_alloc",
        "zyvo: node 'n': std::bad_alloc"},
       1},
      {"shutdown",
       [&](const TensorMap& in, const Names& names, int) {
         // Shutdown does not cut the retries short: the merged call and its three retries make 4
         // calls. The requests with bases 30 and 40 were still queued and never reach the model.
         return poisoned(in) ? Result(ErrorCode::RUNTIME_ERROR, refused)
                             : FakeModel::default_answer(in, names);
       },
       {0, kPoison, 20, 30, 40},
       true,
       {"", refused, "", "server shutting down", "server shutting down"},
       4},
  };
  static int run = 0;  // the metrics are process-wide: a fresh model label per case and run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "retried_" + std::to_string(run++);
    FakeModel model;
    // Numbers the model calls from 0, so that a case can fail the merged call and let the retries
    // succeed. It is advanced on the thread that predicts, hence atomic.
    std::atomic<int> index{0};
    model.respond = [&](const TensorMap& in, const Names& names) {
      return c.respond(in, names, index++);
    };
    // Set before the first submission, because the third request completes the batch and the
    // merged call may start at once.
    if (c.shut_down) model.hold();
    auto batcher = std::make_unique<Batcher>(model.fn(), label, 3, kLong);
    std::vector<std::future<Result>> futures;
    for (size_t i = 0; i < 3; ++i) {
      futures.push_back(batcher->submit(one("x", floats(1, 2, c.bases[i])), {}));
    }
    if (c.shut_down) {
      model.wait_until_held();  // the merged call of the first three
      for (size_t i = 3; i < c.bases.size(); ++i) {
        futures.push_back(batcher->submit(one("x", floats(1, 2, c.bases[i])), {}));
      }
      // Destruction waits for the call in progress, which is held until release(). Running it on
      // this thread would block before release() is reached.
      std::thread destroyer([&] { batcher.reset(); });
      std::this_thread::sleep_for(200ms);  // lets the destructor mark the batcher stopped
      model.release();
      destroyer.join();
    }
    for (size_t i = 0; i < futures.size(); ++i) {
      SCOPED_TRACE(i);
      Result r = get(futures[i]);
      if (c.errors[i].empty()) {
        ASSERT_TRUE(r.ok()) << r.message();
        const TensorMap alone =
            FakeModel::default_answer(one("x", floats(1, 2, c.bases[i])), {}).value();
        EXPECT_EQ(elements_of(r.value().at("x_double")), elements_of(alone.at("x_double")));
        EXPECT_EQ(elements_of(r.value().at("x_rowsum")), elements_of(alone.at("x_rowsum")));
      } else {
        // Requests dropped at shutdown carry INVALID_ARGUMENT. The remaining errors in the table,
        // including those that were thrown as exceptions, arrive as RUNTIME_ERROR with the
        // exception's own text as the message.
        const ErrorCode code = c.errors[i] == "server shutting down" ? ErrorCode::INVALID_ARGUMENT
                                                                     : ErrorCode::RUNTIME_ERROR;
        EXPECT_THAT(r, StatusIs(code, c.errors[i]));
      }
    }
    batcher.reset();
    const auto calls = model.calls();
    ASSERT_EQ(static_cast<int>(calls.size()), c.calls);
    EXPECT_EQ(calls[0].inputs.at("x").rows, 3);
    for (int k = 1; k < c.calls; ++k) EXPECT_EQ(calls[k].inputs.at("x").rows, 1) << k;
    // Every call counts as the flush it is: one of three, then one of one per retried request.
    const std::string series = "{model=\"" + label + "\"}";
    EXPECT_EQ(metric("zyvo_batch_size_count" + series), std::to_string(c.calls));
    // The merged flush adds 3 and each retry adds 1. With 4 calls the sum is 3 + 4 - 1 = 6; with
    // the merged call alone it is 3.
    EXPECT_EQ(metric("zyvo_batch_size_sum" + series), std::to_string(3 + c.calls - 1));
  }
}

// With answerers, a merged batch's requests get their results on the answerers' threads, and the
// worker goes on to the next batch while an answer is still being given.
TEST(Batcher, AnswerersGiveTheResultsWhileTheWorkerGoesOn) {
  FakeModel model;
  std::mutex mutex;
  std::condition_variable cv;
  std::thread::id worker;
  bool open = false;
  std::map<int, std::thread::id> answered_on;
  std::map<int, Result> results;
  // Takes the same mutex as the completions, so the thread id is written and read under one lock.
  model.respond = [&](const TensorMap& in, const Names& names) {
    std::lock_guard lock(mutex);
    worker = std::this_thread::get_id();
    return FakeModel::default_answer(in, names);
  };
  auto completion = [&](int id) -> Batcher::Completion {
    return [&, id](Result result) {
      std::unique_lock lock(mutex);
      // The wait gives up the mutex, so the model and the other completions can go on while this
      // answer is held. That is what lets five answers arrive before the sixth.
      if (id == 0) cv.wait(lock, [&] { return open; });  // holds one answerer
      answered_on[id] = std::this_thread::get_id();
      results.emplace(id, std::move(result));
      cv.notify_all();
    };
  };
  // Two threads are needed: one is blocked in the answer to request 0, the other has to give the
  // remaining five. They are declared before the batcher, which uses them, so they are destroyed
  // after it.
  PredictionWorkers answerers(2);
  Batcher batcher(model.fn(), "answerers", 3, kLong, &answerers);
  for (int id = 0; id < 6; ++id) {
    batcher.submit(one("x", floats(1, 2, static_cast<float>(10 * id))), {}, completion(id));
  }
  {
    // Both batches are predicted and answered, but for request 0, whose answer is held.
    std::unique_lock lock(mutex);
    // Five results include the three of the second batch, so the worker must have predicted that
    // batch while request 0 was still being answered. Waiting for this before opening the gate is
    // the point of the test.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return results.size() == 5; }));
    EXPECT_EQ(results.count(0), 0u);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return results.size() == 6; }));
  }
  EXPECT_EQ(model.calls().size(), 2u);
  for (int id = 0; id < 6; ++id) {
    SCOPED_TRACE(id);
    EXPECT_NE(answered_on.at(id), worker);
    const Result& r = results.at(id);
    ASSERT_TRUE(r.ok()) << r.message();
    // The row is {10 * id, 10 * id + 1}, whose sum is 20 * id + 1; request 3 gives 61.
    EXPECT_EQ(elements_of(r.value().at("x_rowsum")), std::vector<double>{20.0 * id + 1});
  }
}

TEST(Batcher, MaxBatchSizeBoundsEveryFlush) {
  FakeModel model;
  Batcher batcher(model.fn(), "max_size", 4, 20ms);
  // The lone blocker is flushed by the 20 ms time-out and then held in the model, so the next six
  // requests pile up in the queue and none is taken early.
  model.hold();
  auto blocker = batcher.submit(one("x", floats(1, 2, -1)), {});
  model.wait_until_held();  // the worker is busy with the blocker's flush
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < 6; ++i)
    futures.push_back(batcher.submit(one("x", floats(1, 2, i * 100)), {}));
  // The blocker is not counted, because its request left the queue when its flush began.
  EXPECT_EQ(batcher.pending(), 6);
  model.release();
  ASSERT_TRUE(get(blocker).ok());
  for (int i = 0; i < 6; ++i) {
    Result r = get(futures[i]);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().at("x_rowsum").get(0, 0), 2.0 * i * 100 + 1) << i;
  }
  const auto calls = model.calls();
  // Seven requests give three calls: the blocker alone, then 4 and 2 of the six that waited.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].inputs.at("x").rows, 1);
  EXPECT_EQ(calls[1].inputs.at("x").rows, 4);  // taken at once: the queue already held 4
  EXPECT_EQ(calls[2].inputs.at("x").rows, 2);  // the rest, after the time-out
  EXPECT_EQ(batcher.pending(), 0);
}

TEST(Batcher, BatchTimeoutBoundsTheWait) {
  {
    // A request that stays alone is flushed when the deadline passes, not before.
    FakeModel model;
    Batcher batcher(model.fn(), "lone", 8, 150ms);
    // Taken before the request is submitted, so the measured time includes the whole wait and
    // cannot fall short of 150 ms through the test's own delays.
    const auto start = std::chrono::steady_clock::now();
    auto f = batcher.submit(one("x", floats(1, 2, 0)), {});
    ASSERT_TRUE(get(f).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(model.calls().size(), 1u);
  }
  {
    // A time-out of 0 takes whatever is queued when the worker looks, without waiting.
    FakeModel model;
    Batcher batcher(model.fn(), "no_wait", 8, 0ms);
    // With no wait allowed, requests can only be merged if they are already queued together.
    // Holding the blocker creates that state: the three submitted meanwhile are then taken in one
    // call.
    model.hold();
    auto blocker = batcher.submit(one("x", floats(1, 2, 0)), {});
    model.wait_until_held();
    std::vector<std::future<Result>> futures;
    for (int i = 0; i < 3; ++i) futures.push_back(batcher.submit(one("x", floats(1, 2, 0)), {}));
    model.release();
    for (auto& f : futures) ASSERT_TRUE(get(f).ok());
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].inputs.at("x").rows, 3);
  }
}

TEST(Batcher, RequestWithoutInputsCountsAsOneRow) {
  FakeModel model;
  model.respond = [](const TensorMap& in, const Names&) -> Result {
    EXPECT_TRUE(in.empty());
    // Two rows for a call without inputs: each request counts as one row, so the answer is cut 1
    // and 1, giving 7 to the first request and 8 to the second. The single cells come back as
    // SCALAR.
    return one("n", Tensor::from_floats(2, 1, {7, 8}));
  };
  Batcher batcher(model.fn(), "no_inputs", 2, kLong);
  auto f1 = batcher.submit({}, {});
  auto f2 = batcher.submit({}, {});
  Result r1 = get(f1);
  Result r2 = get(f2);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(elements_of(r1.value().at("n")), std::vector<double>{7});
  EXPECT_EQ(elements_of(r2.value().at("n")), std::vector<double>{8});
  EXPECT_EQ(r1.value().at("n").layout, TensorLayout::SCALAR);
}

// A request whose inputs differ from the batch's first is not merged with it: each is predicted
// with exactly its own inputs, and nothing reads past a tensor's storage.
TEST(Batcher, MismatchedRequestsArePredictedOnTheirOwn) {
  auto two = [](const char* a, Tensor ta, const char* b, Tensor tb) {
    TensorMap m;
    m[a] = std::move(ta);
    m[b] = std::move(tb);
    return m;
  };
  // Such a tensor has the right name, type and width, so it is only told apart by comparing its
  // storage with its shape.
  auto short_store = [] {
    Tensor t = floats(1, 3, 0);
    t.rows = 2;  // claims 6 elements, holds 3
    return t;
  };
  // The number of model calls tells the outcome: 1 means the pair was merged, 2 means each request
  // was predicted on its own.
  struct Case {
    const char* name;
    TensorMap first;
    TensorMap second;
    size_t calls;
  };
  std::vector<Case> cases;
  cases.push_back({"same layout merges", one("x", floats(2, 3, 0)), one("x", floats(1, 3, 9)), 1});
  cases.push_back({"other name", one("x", floats(2, 3, 0)), one("z", floats(2, 3, 0)), 2});
  cases.push_back({"extra input", one("x", floats(2, 3, 0)),
                   two("x", floats(2, 3, 0), "w", floats(2, 1, 0)), 2});
  cases.push_back({"missing input", two("x", floats(2, 3, 0), "w", floats(2, 1, 0)),
                   one("x", floats(2, 3, 0)), 2});
  cases.push_back({"no inputs", one("x", floats(2, 3, 0)), TensorMap{}, 2});
  cases.push_back({"other element type", one("x", floats(2, 3, 0)),
                   one("x", raw_tensor<unsigned char>(DataType::FLOAT64, 2, 3,
                                                      std::vector<unsigned char>(48, 0))),
                   2});
  cases.push_back({"more columns", one("x", floats(2, 3, 0)), one("x", floats(4, 50, 0)), 2});
  cases.push_back({"fewer columns", one("x", floats(2, 3, 0)), one("x", floats(2, 1, 0)), 2});
  // Here names, types and widths agree between the requests. The second one is inconsistent in
  // itself, with 2 rows of "x" and 9 of "w", so there is no single row count by which its share
  // could be cut.
  cases.push_back({"inputs of unequal rows", two("x", floats(2, 3, 0), "w", floats(2, 1, 0)),
                   two("x", floats(2, 3, 0), "w", floats(9, 1, 0)), 2});
  cases.push_back({"sparse input", one("x", floats(2, 3, 0)),
                   one("x", Tensor::sparse_csr_f32(2, 3, {1.0f}, {1}, {0, 1, 1}, 0.0f)), 2});
  cases.push_back(
      {"store shorter than its shape", one("x", floats(2, 3, 0)), one("x", short_store()), 2});
  // The malformed request comes first, which checks that the oldest request gets the same
  // examination as those compared with it.
  cases.push_back({"first is the odd one", one("x", short_store()), one("x", floats(2, 3, 0)), 2});
  cases.push_back({"fewer strings than cells", one("s", string_tensor(2, 1, {"a", "b"})),
                   one("s", string_tensor(2, 1, {"a"})), 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    model.respond = [](const TensorMap& in, const Names&) -> Result {
      // Answers one row per input row without touching the input's elements, so the model itself
      // stays within storage even for the tensors that hold less than they claim.
      int rows = in.empty() ? 1 : in.begin()->second.rows;
      return one("n", Tensor::from_floats(rows, 1, std::vector<float>(rows, 1.0f)));
    };
    Batcher batcher(model.fn(), "mismatch", 2, kLong);
    // Submits a copy, because the original is compared below with what the model received.
    auto f1 = batcher.submit(TensorMap(c.first), {});
    auto f2 = batcher.submit(TensorMap(c.second), {});
    ASSERT_TRUE(get(f1).ok());
    ASSERT_TRUE(get(f2).ok());
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), c.calls);
    if (c.calls == 1) continue;
    // Predicted alone: the model saw each request's own tensors, unchanged.
    const TensorMap* own[] = {&c.first, &c.second};
    for (size_t k = 0; k < 2; ++k) {
      const TensorMap& seen = calls[k].inputs;
      ASSERT_EQ(seen.size(), own[k]->size()) << k;
      for (const auto& [name, t] : *own[k]) {
        const Tensor& s = seen.at(name);
        EXPECT_EQ(s.rows, t.rows);
        EXPECT_EQ(s.cols, t.cols);
        EXPECT_EQ(s.layout, t.layout);
        EXPECT_EQ(s.dtype, t.dtype);
      }
    }
  }
}

// Outputs that cannot be cut per request (no row per merged input row, sparse arrays short of
// its rows, short of strings) make each request of the batch be predicted on its own.
TEST(Batcher, UnsplittableOutputsArePredictedPerRequest) {
  struct Case {
    const char* name;
    std::function<Tensor(int rows)> output;
  };
  const Case cases[] = {
      {"one row whatever the input",
       [](int rows) { return Tensor::from_floats(1, 1, {float(rows)}); }},
      {"more rows than the input",
       [](int rows) {
         // For the merged call this gives 6 rows for 5 input rows, so no row can be assigned to a
         // request with certainty.
         return Tensor::from_floats(rows + 1, 1, std::vector<float>(rows + 1, float(rows)));
       }},
      {"sparse without a pointer per row",
       [](int rows) {
         // A CSR tensor needs one more pointer than it has rows. It is built with rows + 1 zeros
         // and loses one afterwards, through extras, leaving as many pointers as rows.
         std::vector<int> indptr(rows + 1, 0);
         Tensor t = Tensor::sparse_csr_f32(rows, 4, {}, {}, indptr, float(rows));
         t.extras->csr->indptr.pop_back();
         return t;
       }},
      {"strings short of cells",
       [](int rows) { return string_tensor(rows, 1, {std::to_string(rows)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    model.respond = [&c](const TensorMap& in, const Names&) -> Result {
      return one("out", c.output(in.at("x").rows));
    };
    Batcher batcher(model.fn(), "unsplittable", 2, kLong);
    auto f1 = batcher.submit(one("x", floats(3, 2, 0)), {"out"});
    auto f2 = batcher.submit(one("x", floats(2, 2, 0)), {"out"});
    Result r1 = get(f1);
    Result r2 = get(f2);
    ASSERT_TRUE(r1.ok() && r2.ok());
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);  // the merged call, then one per request
    EXPECT_EQ(calls[0].inputs.at("x").rows, 5);
    EXPECT_EQ(calls[1].inputs.at("x").rows, 3);
    EXPECT_EQ(calls[2].inputs.at("x").rows, 2);
    // The retry keeps the names the request came with and does not ask for every output.
    EXPECT_EQ(calls[1].names, Names{"out"});
    const Tensor& o1 = r1.value().at("out");
    const Tensor& o2 = r2.value().at("out");
    // A request predicted alone receives the model's output uncut and unchecked against its rows.
    // The first answer therefore still has one string for three rows, and its text "3" shows which
    // call made it.
    if (o1.dtype == DataType::STRING) {
      EXPECT_EQ(o1.str_data(), Names{"3"});
      EXPECT_EQ(o2.str_data(), Names{"2"});
    } else {
      EXPECT_EQ(o1.get(0, 0), 3.0);
      EXPECT_EQ(o2.get(0, 0), 2.0);
    }
  }
}

// Of the requests of a flush, the largest group that can merge is merged, however the oldest
// request looks; a request without rows is never merged (alone it is answered with nothing).
TEST(Batcher, TheLargestMergeableGroupIsMerged) {
  struct Case {
    const char* name;
    std::vector<TensorMap> requests;
    std::vector<int> call_rows;  // rows of "x" in each call, in call order
  };
  // In the first case three requests have 3 columns and rows 2, 1 and 3, which merge into a call
  // of 6 rows. In the second both widths have two requests, so the oldest request's group wins
  // with 1 + 4 = 5 rows and the other two are predicted one by one as 2 and 1.
  const std::vector<Case> cases = {
      {"an odd request first",
       {one("x", floats(1, 5, 0)), one("x", floats(2, 3, 0)), one("x", floats(1, 3, 0)),
        one("x", floats(3, 3, 0))},
       {1, 6}},
      {"two groups of two: the older wins",
       {one("x", floats(1, 5, 0)), one("x", floats(2, 3, 0)), one("x", floats(1, 3, 0)),
        one("x", floats(4, 5, 0))},
       {5, 2, 1}},
      {"no rows",
       {one("x", floats(0, 3, 0)), one("x", floats(2, 3, 0)), one("x", floats(1, 3, 0))},
       {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    // The batch size equals the number of requests, so the whole list is examined in one flush.
    Batcher batcher(model.fn(), "largest_group", static_cast<int>(c.requests.size()), kLong);
    std::vector<std::future<Result>> answers;
    for (const TensorMap& request : c.requests) answers.push_back(batcher.submit(request, {}));
    for (size_t k = 0; k < answers.size(); ++k) {
      const Result result = get(answers[k]);
      ASSERT_TRUE(result.ok()) << k;
      // The request without rows must succeed as well, but the contents of its answer are left
      // unchecked.
      if (c.requests[k].at("x").rows > 0) {
        EXPECT_EQ(result.value().at("x_double").rows, c.requests[k].at("x").rows) << k;
      }
    }
    std::vector<int> call_rows;
    for (const auto& call : model.calls()) call_rows.push_back(call.inputs.at("x").rows);
    EXPECT_EQ(call_rows, c.call_rows);
  }
}

// The batcher cuts each output as the model says it follows the rows: a whole output goes to
// every request as it is, a token matrix is cut back to each request's own longest row, and an
// output whose empty cells may be values makes each request be predicted alone.
TEST(Batcher, OutputsAreCutAsTheyFollowTheRows) {
  // The width of the token matrix depends on the rows it is called with, so a merged call can give
  // a request a wider matrix than it would get alone. That is the difference the cut has to undo.
  auto respond = [](const TensorMap& in, const Names& names) -> Result {
    const Tensor& x = in.at("x");
    // Row r has r % 3 tokens "t"; the matrix is as wide as the longest row of this call.
    int width = 0;
    for (int r = 0; r < x.rows; ++r) width = std::max(width, static_cast<int>(x.get(r, 0)) % 3);
    std::vector<std::string> cells(static_cast<size_t>(x.rows) * width);
    for (int r = 0; r < x.rows; ++r) {
      for (int c = 0; c < static_cast<int>(x.get(r, 0)) % 3; ++c) cells[r * width + c] = "t";
    }
    TensorMap out;
    out["whole"] = Tensor::from_floats(1, 2, {4, 5});
    out["tokens"] = Tensor::from_strings(x.rows, width, cells);
    // The cells are copied for "tokens" above and moved only here, on their last use. This output
    // appears when no names are given, which is how the test switches the uncuttable output on and
    // off.
    if (names.empty()) out["padded"] = Tensor::from_strings(x.rows, width, std::move(cells));
    return out;
  };
  // Tells the batcher by output name how rows are to be treated. Any name other than the first two
  // counts as padded, where an empty cell might be a real value and cannot be trimmed.
  auto rows_of = [](const std::string& name) {
    if (name == "whole") return zyvo::rt::OutputRows::kWhole;
    if (name == "tokens") return zyvo::rt::OutputRows::kTokenRows;
    return zyvo::rt::OutputRows::kPaddedRows;
  };
  for (const bool with_padded : {false, true}) {
    SCOPED_TRACE(with_padded);
    FakeModel model;
    model.respond = respond;
    Batcher batcher(model.fn(), "cut_by_rows", 2, kLong, nullptr, rows_of);
    const Names names = with_padded ? Names{} : Names{"whole", "tokens"};
    // Merged, the three rows have 0, 1 and 2 tokens and share a width of 2. The first request's
    // longest row has one token, so its part is trimmed to the cells "" and "t"; the second keeps
    // both columns.
    auto first = batcher.submit(one("x", Tensor::from_floats(2, 1, {3, 4})), names);  // 0, 1 tokens
    auto second = batcher.submit(one("x", Tensor::from_floats(1, 1, {2})), names);    // 2 tokens
    const Result a = get(first);
    const Result b = get(second);
    ASSERT_TRUE(a.ok() && b.ok());
    for (const Result* r : {&a, &b}) {
      EXPECT_EQ(r->value().at("whole").rows, 1);
      EXPECT_EQ(r->value().at("whole").cols, 2);
    }
    EXPECT_EQ(a.value().at("tokens").cols, 1);
    EXPECT_EQ(a.value().at("tokens").str_data(), (Names{"", "t"}));
    EXPECT_EQ(b.value().at("tokens").cols, 2);
    // Predicted alone after the merged call, only when an output could not be cut.
    EXPECT_EQ(model.calls().size(), with_padded ? 3u : 1u);
  }
}

TEST(Batcher, DestroyingFailsQueuedRequests) {
  FakeModel model;
  auto batcher = std::make_unique<Batcher>(model.fn(), "shutdown", 2, kLong);
  // The first two requests fill the batch of two and are held in the model, so the three submitted
  // later are certain to be still queued when the destructor runs.
  model.hold();
  auto in_flight = batcher->submit(one("x", floats(1, 2, 0)), {});
  auto partner = batcher->submit(one("x", floats(1, 2, 0)), {});
  model.wait_until_held();  // the worker is predicting the first batch
  std::vector<std::future<Result>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(batcher->submit(one("x", floats(1, 2, 0)), {}));
  // Shows that the destroying thread has started, so the pause that follows is not spent waiting
  // for the thread to be scheduled.
  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    batcher.reset();
  });
  while (!destroying) std::this_thread::yield();
  std::this_thread::sleep_for(200ms);  // lets the destructor mark the batcher stopped
  model.release();
  destroyer.join();
  EXPECT_TRUE(get(in_flight).ok());
  EXPECT_TRUE(get(partner).ok());
  for (auto& f : queued) {
    Result r = get(f);
    EXPECT_THAT(r, StatusIs(ErrorCode::INVALID_ARGUMENT, "server shutting down"));
  }
  // One call in total: the queued requests were failed without being predicted.
  EXPECT_EQ(model.calls().size(), 1u);
}

TEST(Batcher, BatchBeingGatheredIsStillPredictedOnShutdown) {
  FakeModel model;
  auto batcher = std::make_unique<Batcher>(model.fn(), "gathering", 4, kLong);
  auto f = batcher->submit(one("x", floats(1, 2, 0)), {});
  std::this_thread::sleep_for(100ms);  // lets the worker start waiting for more requests
  // Unlike requests queued behind a running batch, this one belongs to the batch the worker is
  // already collecting. Destruction ends the wait, which could last 60 seconds, and the incomplete
  // batch of one is predicted and not failed.
  batcher.reset();
  EXPECT_TRUE(get(f).ok());
  EXPECT_EQ(model.calls().size(), 1u);
}

// Registry tests run on real model files: the identity models of the fixtures.
class BatcherRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs from sharing a directory. It is removed
    // before use as well, in case an earlier process with the same id left files behind.
    dir_ = fs::path(::testing::TempDir()) /
           ("batcher_registry_test_" + std::to_string(getpid()) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Copies one model file to each relative path and loads the directory. The path decides the
  // identity: "a.zyvo" is model a with version "1", while "m/9/model.zyvo" is model m with version
  // "9".
  std::shared_ptr<ModelRegistry> load(const std::vector<std::string>& files) {
    const fs::path model = fs::path(ZYVO_FIXTURE_DIR) / "server" / "identity_x.zyvo";
    for (const std::string& rel : files) {
      fs::create_directories((dir_ / rel).parent_path());
      fs::copy_file(model, dir_ / rel);
    }
    zyvo::rt::LoadOptions options;
    options.n_threads = 1;
    ::testing::internal::CaptureStdout();
    auto loaded = ModelRegistry::load(dir_.string(), options);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded.ok()) << loaded.message();
    return std::shared_ptr<ModelRegistry>(std::move(loaded).value());
  }

  fs::path dir_;
};

TEST_F(BatcherRegistryTest, SettingsAndOverridesDecideWhoGetsABatcher) {
  auto registry = load({"a.zyvo", "b.zyvo"});
  // When batched is false no batcher exists, so the other two members are not compared and may
  // stay 0.
  struct Expect {
    bool batched = false;
    int max_batch_size = 0;
    int timeout_ms = 0;
  };
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> configure;
    Expect a, b;
  };
  // An override is a pair of maximum batch size and time-out. A maximum of 0 or -1, or a time-out
  // of -1, leaves the server-wide value in force: {3, -1} with a server-wide time-out of 9 gives 3
  // and 9. A resulting maximum of 1 means no batcher, as there is nothing to merge.
  const Case cases[] = {
      {"batching disabled", [](ServerConfig& c) { c.batching_enabled = false; }, {false}, {false}},
      {"server-wide settings", [](ServerConfig&) {}, {true, 32, 5}, {true, 32, 5}},
      {"server-wide maximum of 1", [](ServerConfig& c) { c.max_batch_size = 1; }, {false}, {false}},
      {"override enables one model",
       [](ServerConfig& c) {
         c.max_batch_size = 1;
         c.model_configs["a"] = {4, -1};
       },
       {true, 4, 5},
       {false}},
      {"override disables one model",
       [](ServerConfig& c) {
         c.model_configs["b"] = {1, 7};
       },
       {true, 32, 5},
       {false}},
      {"unusable maxima keep the server-wide one",
       [](ServerConfig& c) {
         c.model_configs["a"] = {0, -1};
         c.model_configs["b"] = {-1, -1};
       },
       {true, 32, 5},
       {true, 32, 5}},
      {"time-out 0 is used, -1 is not",
       [](ServerConfig& c) {
         c.batch_timeout_ms = 9;
         c.model_configs["a"] = {-1, 0};
         c.model_configs["b"] = {3, -1};
       },
       {true, 32, 0},
       {true, 3, 9}},
      {"override of an unknown model changes nothing",
       [](ServerConfig& c) {
         c.model_configs["zzz"] = {64, 1};
       },
       {true, 32, 5},
       {true, 32, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    // Set before the case's own changes, so that the case that disables batching can override it.
    config.batching_enabled = true;
    c.configure(config);
    const BatcherRegistry batchers(registry, config);
    const std::pair<const char*, Expect> models[] = {{"a", c.a}, {"b", c.b}};
    for (const auto& [name, want] : models) {
      SCOPED_TRACE(name);
      Batcher* batcher = batchers.get(name, "1");
      // An empty version must give the very same batcher. Two batchers for one model would split
      // its requests between two queues.
      EXPECT_EQ(batchers.get(name, ""), batcher);
      ASSERT_EQ(batcher != nullptr, want.batched);
      if (!batcher) continue;
      EXPECT_EQ(batcher->max_batch_size(), want.max_batch_size);
      EXPECT_EQ(batcher->batch_timeout(), std::chrono::milliseconds(want.timeout_ms));
    }
    EXPECT_EQ(batchers.get("a", "2"), nullptr);
    EXPECT_EQ(batchers.get("unknown", ""), nullptr);
  }
}

TEST_F(BatcherRegistryTest, EmptyVersionSelectsTheRepositorysVersion) {
  auto registry = load({"m/9/model.zyvo", "m/10/model.zyvo"});
  ServerConfig config;
  config.batching_enabled = true;
  const BatcherRegistry batchers(registry, config);
  ASSERT_NE(batchers.get("m", "9"), nullptr);
  ASSERT_NE(batchers.get("m", "10"), nullptr);
  EXPECT_NE(batchers.get("m", "9"), batchers.get("m", "10"));
  // Versions are compared as strings, where "9" comes after "10", so the empty version selects "9"
  // and not the numerically greater one.
  EXPECT_EQ(batchers.get("m", ""), batchers.get("m", "9"));  // as registry->get("m", "")
  EXPECT_EQ(batchers.get("m", "1"), nullptr);
}

// Names and versions containing "@" never make one model's request reach another's batcher.
TEST_F(BatcherRegistryTest, RequestsReachOnlyTheirOwnModelsBatcher) {
  // Joining name and version with "@" would turn both model a with version "b@1" and model "a@b"
  // with version "1" into "a@b@1". The two must nevertheless have separate batchers.
  auto registry = load({"a/1/model.zyvo", "a/b@1/model.zyvo", "a@b/1/model.zyvo"});
  ServerConfig config;
  config.batching_enabled = true;
  const BatcherRegistry batchers(registry, config);
  Batcher* a1 = batchers.get("a", "1");
  Batcher* a_b1 = batchers.get("a", "b@1");
  Batcher* ab_1 = batchers.get("a@b", "1");
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a_b1, nullptr);
  ASSERT_NE(ab_1, nullptr);
  EXPECT_NE(a1, a_b1);
  EXPECT_NE(a_b1, ab_1);
  EXPECT_NE(a1, ab_1);
  EXPECT_EQ(batchers.get("a", ""), a_b1);  // "b@1" is model a's greatest version string
  EXPECT_EQ(batchers.get("a@b", ""), ab_1);
  // The joined text is not a model name, so looking it up as one finds nothing.
  EXPECT_EQ(batchers.get("a@b@1", ""), nullptr);
  EXPECT_EQ(batchers.get("a", "b"), nullptr);
}

TEST_F(BatcherRegistryTest, BatcherPredictsWithTheRealModel) {
  auto registry = load({"m.zyvo"});
  ServerConfig config;
  config.batching_enabled = true;
  config.max_batch_size = 2;
  // Long enough that the flush comes from the second request, which makes both answers parts of
  // one merged prediction.
  config.batch_timeout_ms = 60000;
  const BatcherRegistry batchers(registry, config);
  Batcher* batcher = batchers.get("m", "");
  ASSERT_NE(batcher, nullptr);
  auto f1 = batcher->submit(one("x", floats(3, 2, 0)), {});
  auto f2 = batcher->submit(one("x", floats(1, 2, 50)), {});
  Result r1 = get(f1);
  Result r2 = get(f2);
  ASSERT_TRUE(r1.ok()) << r1.message();
  ASSERT_TRUE(r2.ok()) << r2.message();
  // The model returns its input unchanged, so each request must get back its own rows: the first
  // three of the merged rows and the one starting at 50.
  EXPECT_EQ(elements_of(r1.value().at("x")), elements_of(floats(3, 2, 0)));
  EXPECT_EQ(elements_of(r2.value().at("x")), elements_of(floats(1, 2, 50)));
}

TEST(BatcherRegistryWithoutRepository, NullRepositoryGivesNoBatchers) {
  ServerConfig config;
  config.batching_enabled = true;
  // A missing model registry is accepted even with batching enabled. Lookups then find nothing,
  // and a caller has to handle the null result as for an unbatched model.
  const BatcherRegistry batchers(nullptr, config);
  EXPECT_EQ(batchers.get("a", ""), nullptr);
}

}  // namespace
}  // namespace batcher_test
}  // namespace zyvo_server
