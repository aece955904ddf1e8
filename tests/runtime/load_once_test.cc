// What a model fixes is made once when it loads, never per request: a listed polynomial term list
// (scikit-learn's own powers_) becomes the compact term list of the enumerated terms, charged to
// the load, and a decomposition packs its components at load, so that a call packs nothing. The
// answers keep their bits on 1, 3 and 4 threads and with the rows of other requests beside them.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "reference_tables.h"
#include "runtime/api/model.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/graph_builder.h"
#include "runtime/loader/load_limits.h"
#include "runtime/ops/features/linear_project.h"
#include "runtime/ops/operator_registry.h"
#include "support/process_memory.h"
#include "support/same_answer.h"
#include "support/sparse_models.h"

namespace load_once_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::StatusOr;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::peak_rise;
using zyvo::rt::testing::same_bits;

constexpr int kThreadCounts[] = {1, 3, 4};

std::unique_ptr<Model> load_bytes(const std::string& bytes, int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;  // every request of two rows or more is split
  auto loaded = Model::load(bytes.data(), bytes.size(), options);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// The PolynomialFeatures node "p" from the FLOAT32 input "x" of any width to "y"; with `powers`, a
// reference to the constant "powers" it lists, returned for the caller to fill.
zyvo::TensorEntry* add_polynomial_node(zyvo::ZYVOModel& model, bool powers) {
  auto* node = zyvo::rt::testing::add_sparse_model_frame(model, -1);
  node->set_name("p");
  node->set_domain("zyvo.feature");
  node->set_op("PolynomialFeatures");
  if (!powers) return nullptr;
  auto* attribute = node->add_attributes();
  attribute->set_name("powers");
  attribute->mutable_tensor_ref()->set_id("powers");
  auto* entry = model.add_tensor_entries();
  entry->set_id("powers");
  return entry;
}

// A PolynomialFeatures model of `cols` columns; with `powers` (one exponent vector a term) it lists
// them as its "powers" constant, else it enumerates the degree-2 terms.
std::string polynomial_model(int cols, const std::vector<std::vector<int>>* powers) {
  zyvo::ZYVOModel model;
  if (zyvo::TensorEntry* entry = add_polynomial_node(model, powers != nullptr)) {
    auto* tensor = entry->mutable_dense();
    tensor->set_name("powers");
    tensor->mutable_type()->set_dtype(zyvo::INT32);
    tensor->mutable_type()->add_shape(static_cast<int64_t>(powers->size()));
    tensor->mutable_type()->add_shape(cols);
    auto* values = tensor->mutable_int32_data()->mutable_values();
    values->Reserve(static_cast<int>(powers->size()) * cols);
    for (const std::vector<int>& term : *powers) {
      for (const int e : term) values->Add(e);
    }
  }
  return model.SerializeAsString();
}

TensorMap rows_of(int rows, int cols, const std::vector<float>& values) {
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(rows, cols, values);
  return inputs;
}

// `rows` rows of `cols` normal values, with a zero, a negative zero and a large one.
std::vector<float> sample_rows(int rows, int cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> values(static_cast<size_t>(rows) * cols);
  for (float& v : values) v = normal(rng);
  values[0] = 0.0f;
  if (values.size() > 2) values[2] = -0.0f;
  if (values.size() > 5) values[5] = 3e18f;
  return values;
}

// The answer to all `rows` rows on one thread, checked bit for bit against the answer on 3 and 4
// threads (split over the pool) and against the answer to each row alone (the rows of requests
// merged together).
Tensor answer_everywhere(const std::string& bytes, int rows, int cols,
                         const std::vector<float>& values, const std::string& label) {
  std::unique_ptr<Model> single = load_bytes(bytes, 1);
  if (single == nullptr) return Tensor();
  const StatusOr<TensorMap> alone = single->predict(rows_of(rows, cols, values), {});
  EXPECT_TRUE(alone.ok()) << label << ": " << alone.message();
  if (!alone.ok()) return Tensor();
  for (const int threads : {3, 4}) {
    std::unique_ptr<Model> model = load_bytes(bytes, threads);
    if (model == nullptr) return Tensor();
    const zyvo::rt::testing::Ways ways{label, "1 thread", std::to_string(threads) + " threads"};
    zyvo::rt::testing::expect_same_answer(ways, alone,
                                          model->predict(rows_of(rows, cols, values), {}), 0);
  }
  const Tensor& all = alone.value().at("y");
  for (int r = 0; r < rows; ++r) {
    const std::vector<float> row(values.begin() + static_cast<int64_t>(r) * cols,
                                 values.begin() + static_cast<int64_t>(r + 1) * cols);
    const StatusOr<TensorMap> one = single->predict(rows_of(1, cols, row), {});
    EXPECT_TRUE(one.ok()) << label << ": " << one.message();
    if (!one.ok()) continue;
    const Tensor& y = one.value().at("y");
    EXPECT_EQ(y.cols, all.cols) << label;
    for (int c = 0; c < y.cols && c < all.cols; ++c) {
      if (!same_bits(y.get(0, c), all.get(r, c))) {
        ADD_FAILURE() << label << ": row " << r << " column " << c << " alone differs";
        break;
      }
    }
  }
  return all;
}

TEST(LoadOnceTest, ScikitLearnsOwnPowersAnswerItsTransformBitForBit) {
  const zyvo_reference::ReferenceTable terms =
      zyvo_reference::read_reference_table("polynomial_powers_terms");
  const zyvo_reference::ReferenceTable table =
      zyvo_reference::read_reference_table("polynomial_powers_rows");
  const std::vector<size_t> xs = table.block("x");
  const std::vector<size_t> ys = table.block("y");
  ASSERT_FALSE(terms.rows.empty());
  ASSERT_EQ(ys.size(), terms.rows.size());
  const int cols = static_cast<int>(xs.size());
  std::vector<std::vector<int>> powers;
  for (const std::vector<double>& row : terms.rows) powers.emplace_back(row.begin(), row.end());
  std::vector<float> values;
  for (const std::vector<double>& row : table.rows) {
    for (const size_t j : xs) values.push_back(static_cast<float>(row[j]));
  }
  const int rows = static_cast<int>(table.rows.size());
  const Tensor y =
      answer_everywhere(polynomial_model(cols, &powers), rows, cols, values, "powers_");
  ASSERT_EQ(y.rows, rows);
  ASSERT_EQ(y.cols, static_cast<int>(ys.size()));
  EXPECT_EQ(y.dtype, DataType::FLOAT32);
  for (int r = 0; r < rows; ++r) {
    for (size_t c = 0; c < ys.size(); ++c) {
      EXPECT_TRUE(same_bits(y.get(r, static_cast<int>(c)), table.rows[r][ys[c]]))
          << "row " << r << " term " << c << ": " << y.get(r, static_cast<int>(c)) << " vs "
          << table.rows[r][ys[c]];
    }
  }
}

// scikit-learn's powers_ of degree 2: the bias, each column, then each pair i <= j in order.
std::vector<std::vector<int>> scikit_learn_powers(int cols) {
  std::vector<std::vector<int>> powers(1, std::vector<int>(cols, 0));
  for (int i = 0; i < cols; ++i) {
    powers.emplace_back(cols, 0);
    powers.back()[i] = 1;
  }
  for (int i = 0; i < cols; ++i) {
    for (int j = i; j < cols; ++j) {
      powers.emplace_back(cols, 0);
      ++powers.back()[i];
      ++powers.back()[j];
    }
  }
  return powers;
}

TEST(LoadOnceTest, ThreeHundredThirtyColumnsOfListedPowersEqualTheEnumeratedTerms) {
  constexpr int kCols = 330;
  const std::vector<std::vector<int>> powers = scikit_learn_powers(kCols);
  ASSERT_EQ(powers.size(), 54946u);
  const std::string listed = polynomial_model(kCols, &powers);
  const std::string enumerated = polynomial_model(kCols, nullptr);
  // The enumerated column of each term, under the key of its factors' columns (kCols for none).
  const auto key = [&](const std::vector<int>& term) {
    int first = kCols, second = kCols;
    for (int j = 0; j < kCols; ++j) {
      for (int e = 0; e < term[j]; ++e) (first == kCols ? first : second) = j;
    }
    return first * (kCols + 1) + second;
  };
  std::vector<int> position((kCols + 1) * (kCols + 1), -1);
  {
    std::vector<std::vector<int>> order = powers;
    std::sort(order.begin(), order.end());
    for (size_t c = 0; c < order.size(); ++c) position[key(order[c])] = static_cast<int>(c);
  }
  // Nine rows, together and each alone.
  {
    constexpr int rows = 9;
    const std::vector<float> values = sample_rows(rows, kCols, 7u);
    const std::string label = std::to_string(rows) + " rows";
    const Tensor from_list = answer_everywhere(listed, rows, kCols, values, "listed, " + label);
    const Tensor from_degrees =
        answer_everywhere(enumerated, rows, kCols, values, "enumerated, " + label);
    ASSERT_EQ(from_list.cols, static_cast<int>(powers.size())) << label;
    ASSERT_EQ(from_degrees.cols, static_cast<int>(powers.size())) << label;
    int differing = 0;
    for (int r = 0; r < rows; ++r) {
      for (size_t c = 0; c < powers.size(); ++c) {
        const int e = position[key(powers[c])];
        differing +=
            same_bits(from_list.get(r, static_cast<int>(c)), from_degrees.get(r, e)) ? 0 : 1;
      }
    }
    EXPECT_EQ(differing, 0) << label;
  }
}

// scikit-learn's powers_ over 600 columns, stored sparse (a 2.6 MB file whose dense form would
// take 434 MB): the load makes the compact term list from the stored cells, charged to the load,
// and never the dense form; the answers are the products of the listed powers, bit for bit.
TEST(LoadOnceTest, SparseListedPowersBecomeTheCompactTermListAtLoad) {
  constexpr int kCols = 600;
  // The (column, exponent) factors of each of scikit-learn's terms, in its order.
  std::vector<std::vector<std::pair<int, int>>> terms(1);
  for (int i = 0; i < kCols; ++i) terms.push_back({{i, 1}});
  for (int i = 0; i < kCols; ++i) {
    for (int j = i; j < kCols; ++j) {
      terms.push_back(j == i ? std::vector<std::pair<int, int>>{{i, 2}}
                             : std::vector<std::pair<int, int>>{{i, 1}, {j, 1}});
    }
  }
  uint64_t factors = 0;
  for (const auto& term : terms) factors += term.size();
  const std::string bytes = zyvo::rt::testing::scikit_learn_sparse_powers_model(kCols);
  EXPECT_LT(bytes.size(), 3u << 20);
  {
    zyvo::ZYVOModel proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    using zyvo::rt::impl::LoadLimits;
    const LoadLimits limits(bytes.size());
    const uint64_t padding = LoadLimits::padding_left();
    const uint64_t dense = LoadLimits::dense_left();
    const zyvo::rt::impl::LoadedModel loaded = zyvo::rt::impl::build_from_proto(proto);
    const auto& executor = dynamic_cast<const zyvo::rt::impl::GraphExecutor&>(*loaded.model);
    EXPECT_EQ(executor.constants.at("powers")->layout, zyvo::rt::TensorLayout::SPARSE_CSR);
    EXPECT_EQ(LoadLimits::dense_left(), dense) << "a dense form was charged";
    // The list and its runs: a few words a term and a factor, against 2,400 bytes a term dense.
    const uint64_t charged = padding - LoadLimits::padding_left();
    EXPECT_GE(charged, 12 * factors);
    EXPECT_LE(charged, 32 * (factors + terms.size()));
  }
  constexpr int kRows = 3;
  const std::vector<float> values = sample_rows(kRows, kCols, 11u);
  const Tensor y = answer_everywhere(bytes, kRows, kCols, values, "sparse powers_");
  ASSERT_EQ(y.cols, static_cast<int>(terms.size()));
  int differing = 0;
  for (int r = 0; r < kRows; ++r) {
    for (size_t c = 0; c < terms.size(); ++c) {
      float expected = 1.0f;
      for (const auto& [j, e] : terms[c]) {
        expected *= std::pow(values[static_cast<size_t>(r) * kCols + j], static_cast<float>(e));
      }
      differing += same_bits(y.get(r, static_cast<int>(c)), expected) ? 0 : 1;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(LoadOnceTest, AOneRowRequestDoesNotPayForTheListedTerms) {
  // 18 million listed exponents: read per request, they took 145 MB of doubles and were charged
  // 290 MB, past a one-row request's allowance.
  constexpr int kCols = 330;
  const std::vector<std::vector<int>> powers = scikit_learn_powers(kCols);
  const std::unique_ptr<Model> model = load_bytes(polynomial_model(kCols, &powers), 1);
  ASSERT_NE(model, nullptr);
  const TensorMap one = rows_of(1, kCols, sample_rows(1, kCols, 3u));
  ASSERT_TRUE(model->predict(one, {}).ok());
  StatusOr<TensorMap> again(TensorMap{});
  [[maybe_unused]] const uint64_t rise = peak_rise([&] { again = model->predict(one, {}); });
  ASSERT_TRUE(again.ok()) << again.message();
#if !defined(__SANITIZE_ADDRESS__)  // its redzones and quarantine keep freed memory resident
  EXPECT_LT(rise, uint64_t{16} << 20);
#endif
}

// Exponents listed sparse over 11,000 terms x 3,000 columns: one cell of exponent 2 a term, or
// no cell and a default of 1.
std::string sparse_powers_model(bool every_cell) {
  constexpr int kTerms = 11000;
  constexpr int kColumns = 3000;
  zyvo::ZYVOModel model;
  auto* sparse = add_polynomial_node(model, true)->mutable_sparse();
  sparse->set_name("powers");
  sparse->mutable_type()->set_dtype(zyvo::FLOAT32);
  sparse->mutable_type()->add_shape(kTerms);
  sparse->mutable_type()->add_shape(kColumns);
  auto* csr = sparse->mutable_csr();
  csr->add_indptr(0);
  if (every_cell) {
    sparse->mutable_default_value()->set_float_value(1.0f);
    for (int c = 0; c < kTerms; ++c) csr->add_indptr(0);
  } else {
    for (int c = 0; c < kTerms; ++c) {
      csr->add_indices((c * 7) % kColumns);
      csr->mutable_float32_data()->add_values(2.0f);
      csr->add_indptr(c + 1);
    }
  }
  return model.SerializeAsString();
}

TEST(LoadOnceTest, SparseListedPowersAreBoundedAtLoad) {
  // Every cell an exponent: 33 million factors, past what the file may make at load.
  const std::string dense_terms = sparse_powers_model(true);
  EXPECT_LT(dense_terms.size(), 12000u);
  auto refused = Model::load(dense_terms.data(), dense_terms.size(), LoadOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("zyvo: node 'p': its listed term list", 0), 0u)
      << refused.message();

  // One factor a term: answered, over an X narrower than the list, whose missing columns leave
  // their factors out.
  const std::string one_factor = sparse_powers_model(false);
  for (const int threads : kThreadCounts) {
    const std::unique_ptr<Model> model = load_bytes(one_factor, threads);
    ASSERT_NE(model, nullptr);
    const TensorMap inputs = rows_of(
        8, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2, -3, 0.5f, 1.5f, 2.5f, 3, 3, 3, 2, 2, 2, 1, 1, 1});
    ASSERT_TRUE(model->predict(inputs, {}).ok());
    StatusOr<TensorMap> answer(TensorMap{});
    [[maybe_unused]] const uint64_t rise = peak_rise([&] { answer = model->predict(inputs, {}); });
    ASSERT_TRUE(answer.ok()) << answer.message();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rise, uint64_t{8} << 20) << threads << " threads";
#endif
    const Tensor& y = answer.value().at("y");
    ASSERT_EQ(y.rows, 8);
    ASSERT_EQ(y.cols, 11000);
    const Tensor& x = inputs.at("x");
    int differing = 0;
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 11000; ++c) {
        const int j = (c * 7) % 3000;
        const float v = j < 3 ? std::pow(static_cast<float>(x.get(r, j)), 2.0f) : 1.0f;
        differing += same_bits(y.get(r, c), v) ? 0 : 1;
      }
    }
    EXPECT_EQ(differing, 0) << threads << " threads";
  }
}

// A SparsePCA of `count` components over `depth` columns, stored sparse; the answer for `rows`
// rows is the projection onto the components' dense form.
TEST(LoadOnceTest, DecompositionsPackTheirComponentsOnceAtLoad) {
  constexpr int kCount = 8000;
  constexpr int kDepth = 1000;
  const std::string bytes = zyvo::rt::testing::sparse_pca_model(kCount, kDepth, 4, true);
  EXPECT_LT(bytes.size(), 256000u);  // 32 MB of components, packed 32 MB more
  std::vector<float> dense(static_cast<size_t>(kCount) * kDepth, 0.0f);
  {
    zyvo::ZYVOModel proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    const zyvo::CSRMatrix& csr = proto.tensor_entries(0).sparse().csr();
    for (int r = 0; r < kCount; ++r) {
      for (int64_t k = csr.indptr(r); k < csr.indptr(r + 1); ++k)
        dense[static_cast<size_t>(r) * kDepth + csr.indices(static_cast<int>(k))] =
            csr.float32_data().values(static_cast<int>(k));
    }
  }
  for (const int threads : kThreadCounts) {
    const std::unique_ptr<Model> model = load_bytes(bytes, threads);
    ASSERT_NE(model, nullptr);
    for (const int rows : {1, 4}) {
      std::vector<float> x(static_cast<size_t>(rows) * kDepth);
      for (size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(j % 13) * 0.5f - 3.0f;
      TensorMap inputs;
      inputs["x"] = Tensor::from_floats(rows, kDepth, x);
      ASSERT_TRUE(model->predict(inputs, {}).ok());
      StatusOr<TensorMap> answer(TensorMap{});
      // Packing per call would make 32 MB for each chunk.
      [[maybe_unused]] const uint64_t rise =
          peak_rise([&] { answer = model->predict(inputs, {}); });
      ASSERT_TRUE(answer.ok()) << answer.message();
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(rise, uint64_t{8} << 20) << threads << " threads, " << rows << " rows";
#endif
      std::vector<float> expected(static_cast<size_t>(rows) * kCount);
      zyvo::rt::impl::reference::project_rows(x.data(), kDepth, rows, nullptr, dense.data(), kCount,
                                              kDepth, kDepth, expected.data());
      const Tensor& y = answer.value().at("y");
      ASSERT_EQ(y.rows, rows);
      ASSERT_EQ(y.cols, kCount);
      int differing = 0;
      for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < kCount; ++k)
          differing +=
              same_bits(y.get(r, k), expected[static_cast<size_t>(r) * kCount + k]) ? 0 : 1;
      }
      EXPECT_EQ(differing, 0) << threads << " threads, " << rows << " rows";
    }
  }
}

std::vector<float> kernel_pca_rows(int rows) {
  std::vector<float> x(static_cast<size_t>(rows) * 2);
  for (size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(j % 11) * 0.3f - 1.4f;
  return x;
}

// Kernel PCA packs its dual coefficients once at load, from a sparse table's stored cells, charged
// to the model's dense forms: a one-row call packs nothing, on any pool and with predictions in
// flight together under a budget that a pack per call would pass; the answers are those of the
// coefficients stored dense, and of the operator packing them itself.
TEST(LoadOnceTest, KernelPcaPacksItsDualCoefficientsAtLoad) {
  constexpr int kSamples = 3000;
  constexpr int kComponents = 3000;
  const std::string bytes =
      zyvo::rt::testing::kernel_pca_model(kSamples, kComponents, kComponents, true, true);
  EXPECT_LT(bytes.size(), 150000u);  // 36 MB of coefficients dense, packed 36 MB more
  {
    zyvo::ZYVOModel proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    using zyvo::rt::impl::LoadLimits;
    const LoadLimits limits(bytes.size());
    const uint64_t dense = LoadLimits::dense_left();
    const zyvo::rt::impl::LoadedModel loaded = zyvo::rt::impl::build_from_proto(proto);
    const auto& executor = dynamic_cast<const zyvo::rt::impl::GraphExecutor&>(*loaded.model);
    EXPECT_EQ(executor.constants.at("dual_components")->layout, zyvo::rt::TensorLayout::SPARSE_CSR);
    EXPECT_EQ(dense - LoadLimits::dense_left(), uint64_t{kSamples} * 3000 * sizeof(float))
        << "the pack, and no dense form beside it";
    // What it declares a row: its components.
    EXPECT_EQ(executor.fixed_row_bytes(), uint64_t{kComponents} * sizeof(float));
  }
  const TensorMap one = rows_of(1, 2, kernel_pca_rows(1));
  for (const int threads : kThreadCounts) {
    const std::unique_ptr<Model> model = load_bytes(bytes, threads);
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->predict(one, {}).ok());
    StatusOr<TensorMap> answer(TensorMap{});
    [[maybe_unused]] const uint64_t rise = peak_rise([&] { answer = model->predict(one, {}); });
    ASSERT_TRUE(answer.ok()) << answer.message();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rise, uint64_t{8} << 20) << threads << " threads";
#endif
  }

  // Eight one-row predictions at once under a 300 MB budget, each of which once packed 36 MB.
  {
    const std::unique_ptr<Model> model = load_bytes(bytes, 4);
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->predict(one, {}).ok());
    zyvo::rt::impl::MemoryBudget& budget = zyvo::rt::impl::MemoryBudget::process();
    const uint64_t limit = budget.limit();
    budget.set_limit(uint64_t{300} << 20);
    std::vector<StatusOr<TensorMap>> answers(8, StatusOr<TensorMap>(TensorMap{}));
    [[maybe_unused]] const uint64_t rise = peak_rise([&] {
      std::vector<std::thread> threads;
      for (auto& a : answers) threads.emplace_back([&] { a = model->predict(one, {}); });
      for (std::thread& t : threads) t.join();
    });
    budget.set_limit(limit);
    for (const auto& a : answers) EXPECT_TRUE(a.ok()) << a.message();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rise, uint64_t{32} << 20);
#endif
  }

  // The same bits as the coefficients stored dense (packed at load from their cells), and as the
  // operator packing them per call (no load, so nothing held).
  constexpr int kRows = 70;  // a block of 64 rows and a part
  constexpr int kSmall = 700;
  const TensorMap inputs = rows_of(kRows, 2, kernel_pca_rows(kRows));
  const std::unique_ptr<Model> from_sparse =
      load_bytes(zyvo::rt::testing::kernel_pca_model(kSmall, kSmall, kSmall, true, true), 1);
  const std::unique_ptr<Model> from_dense =
      load_bytes(zyvo::rt::testing::kernel_pca_model(kSmall, kSmall, kSmall, true, false), 1);
  ASSERT_NE(from_sparse, nullptr);
  ASSERT_NE(from_dense, nullptr);
  const StatusOr<TensorMap> sparse_answer = from_sparse->predict(inputs, {});
  zyvo::rt::testing::expect_same_answer({"kernel PCA", "sparse", "dense"}, sparse_answer,
                                        from_dense->predict(inputs, {}), 0);
  zyvo::ZYVOModel proto;
  ASSERT_TRUE(proto.ParseFromString(
      zyvo::rt::testing::kernel_pca_model(kSmall, kSmall, kSmall, true, true)));
  const zyvo::rt::impl::LoadedModel loaded = zyvo::rt::impl::build_from_proto(proto);
  const auto& executor = dynamic_cast<const zyvo::rt::impl::GraphExecutor&>(*loaded.model);
  zyvo::rt::impl::ValueStore store(&executor.constants);
  store.values["x"] = inputs.at("x");
  zyvo::rt::impl::AttrMap attrs;
  for (const char* name :
       {"fit_samples", "dual_components", "kernel_center_row_mean", "kernel_center_all_mean"}) {
    attrs[name].kind = zyvo::rt::impl::AttrKind::TENSOR_REF;
    attrs[name].tensor_ref = name;
  }
  attrs["gamma"].kind = zyvo::rt::impl::AttrKind::FLOAT;
  attrs["gamma"].f = 0.5f;
  const auto* run = zyvo::rt::impl::OperatorRegistry::instance().find("zyvo.feature", "KernelPCA");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE((*run)(store, kRows, {"x"}, {"y"}, attrs).ok());
  ASSERT_TRUE(sparse_answer.ok());
  const Tensor& packed_at_load = sparse_answer.value().at("y");
  const Tensor& packed_per_call = store.values.at("y");
  ASSERT_EQ(packed_per_call.cols, kSmall);
  int differing = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int k = 0; k < kSmall; ++k)
      differing += same_bits(packed_at_load.get(r, k), packed_per_call.get(r, k)) ? 0 : 1;
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace load_once_test
