// One prediction of a wide model (tests/support/wide_models.h) per process, for whole-process
// figures (bench/README.md, "Row blocks"):
//   wide_cases CASE THREADS ROWS [TARGET_KIB [MAX_ROWS]]
// CASE is one of the names below, or file:PATH for a model file fed rows of numbers as wide as its
// first declared input; TARGET_KIB and MAX_ROWS set the block target and the most rows a block
// holds (the runtime's own when absent). Prints the verdict, the rows of a block, what
// the prediction's working memory came to at its most, the process's peak resident memory and
// the CPU and wall time of the prediction; exits 0 when answered, 2 when refused. It runs with the
// server's memory settings (use_server_memory_settings); WIDE_CASES_ALLOCATOR=default leaves the
// allocator as it comes, to compare the two; WIDE_CASES_ROUNDS (below) predicts the request
// more than once, WIDE_CASES_MERGED=1 (below) merged with a neighbour, and the digest of its
// answer's bits shows that every pool and the merge give the same.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/server_memory.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/graph/merged_requests.h"
#include "runtime/loader/model_loader.h"
#include "support/random_forest.h"
#include "support/wide_models.h"

namespace {

namespace wide = zyvo::rt::testing::wide;
using zyvo::rt::TensorMap;

struct Case {
  std::function<zyvo::ZYVOModel()> model;
  std::function<TensorMap(int rows)> request;
};

// A three-class softmax head over "f", `width` wide: "y" [-1, 3].
void add_softmax_head(zyvo::ZYVOModel& model, int64_t width) {
  constexpr int kClasses = 3;
  auto* out = model.add_outputs();
  out->set_name("y");
  out->mutable_type()->set_dtype(zyvo::FLOAT32);
  out->mutable_type()->add_shape(-1);
  out->mutable_type()->add_shape(kClasses);
  auto* node = model.add_nodes();
  node->set_name("head");
  node->add_inputs()->mutable_name()->set_value("f");
  node->add_outputs()->set_name("y");
  auto* linear = node->mutable_linear();
  linear->set_post_transform(zyvo::SOFTMAX);
  auto* coefficients = linear->mutable_coefficients()->mutable_tensor();
  coefficients->mutable_type()->set_dtype(zyvo::FLOAT32);
  coefficients->mutable_type()->add_shape(kClasses);
  coefficients->mutable_type()->add_shape(width);
  auto* values = coefficients->mutable_float32_data()->mutable_values();
  values->Reserve(static_cast<int>(kClasses * width));
  for (int64_t k = 0; k < kClasses * width; ++k) {
    values->Add(static_cast<float>((k * 37 % 201) - 100) * 1e-4f);
  }
}

// Degree-2 terms by degree over `cols` columns into the softmax head.
zyvo::ZYVOModel polynomial_head(int cols) {
  zyvo::ZYVOModel model = wide::parsed(
      "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, " + std::to_string(cols) +
      "] } }\n"
      "nodes { name: \"poly\" domain: \"zyvo.feature\" op: \"PolynomialFeatures\"\n"
      "        inputs { name { value: \"x\" } } outputs { name: \"f\" } }\n");
  add_softmax_head(model, 1 + cols + int64_t{cols} * (cols + 1) / 2);
  return model;
}

// Tokenizer, then a HashingVectorizer of `features` into the softmax head.
zyvo::ZYVOModel hashing_head(int features) {
  zyvo::ZYVOModel model =
      wide::parsed(std::string(wide::kTextInput) +
                   "nodes { name: \"split\" domain: \"zyvo.text\" op: \"Tokenizer\"\n"
                   "        inputs { name { value: \"text\" } } outputs { name: \"tokens\" } }\n"
                   "nodes { name: \"hash\" domain: \"zyvo.text\" op: \"HashingVectorizer\"\n"
                   "        inputs { name { value: \"tokens\" } } outputs { name: \"f\" }\n"
                   "        attributes { name: \"num_features\" i: " +
                   std::to_string(features) + " } }\n");
  add_softmax_head(model, features);
  return model;
}

// Tokenizer, then a CountVectorizer over the words w0 ... w<words - 1>, into 60 trees of depth 8:
// a forest behind text.
zyvo::ZYVOModel count_forest(int words) {
  zyvo::ZYVOModel forest = zyvo::rt::testing::random_forest(60, 8, words, 5);
  zyvo::ZYVOModel model =
      wide::parsed(std::string(wide::kTextInput) +
                   "nodes { name: \"split\" domain: \"zyvo.text\" op: \"Tokenizer\"\n"
                   "        inputs { name { value: \"text\" } } outputs { name: \"tokens\" } }\n"
                   "nodes { name: \"count\" domain: \"zyvo.text\" op: \"CountVectorizer\"\n"
                   "        inputs { name { value: \"tokens\" } } outputs { name: \"x\" }\n"
                   "        attributes { name: \"vocabulary\" tensor_ref { id: \"terms\" } } }\n");
  *model.add_outputs() = forest.outputs(0);
  *model.add_nodes() = forest.nodes(0);
  std::vector<std::string> vocabulary;
  for (int k = 0; k < words; ++k) vocabulary.push_back(wide::word(k));
  wide::add_strings(model, "terms", vocabulary);
  return model;
}

// FNV-1a over the first `rows` rows of every dense output, in name order.
uint64_t digest_of(const TensorMap& outputs, int rows) {
  uint64_t hash = 1469598103934665603ULL;
  for (const auto& [name, t] : outputs) {
    if (t.dtype == zyvo::rt::DataType::STRING) continue;
    const auto* bytes = static_cast<const unsigned char*>(t.data());
    const size_t n = static_cast<size_t>(std::min(rows, t.rows)) * static_cast<size_t>(t.cols) *
                     zyvo::rt::Tensor::elem_size(t.dtype);
    for (size_t k = 0; k < n; ++k) hash = (hash ^ bytes[k]) * 1099511628211ULL;
  }
  return hash;
}

// Text batches with one long document, wide models at real batch sizes, and text that grows by
// what a block replaces.
const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      {"ngram_3000",  // documents of 20-40 words and one of 3,000, (1,2)-grams over 20,000 terms
       {[] { return wide::ngram_count_linear(20000); },
        [](int rows) { return wide::documents(rows, 20, 40, 10000, rows / 2, 3000); }}},
      {"ngram_5000",
       {[] { return wide::ngram_count_linear(20000); },
        [](int rows) { return wide::documents(rows, 20, 40, 10000, rows / 2, 5000); }}},
      {"tfidf_50000",
       {[] { return wide::tfidf(50000); },
        [](int rows) { return wide::documents(rows, 8, 8, 50000); }}},
      {"tfidf_2406",  // documents of two words over 2,406 terms
       {[] { return wide::tfidf(2406); },
        [](int rows) { return wide::documents(rows, 2, 2, 2406); }}},
      {"no_factor_250000",  // a file of 155 bytes: 250,000 listed terms of no factor
       {[] { return wide::listed_terms_of_no_factor(250000); },
        [](int rows) { return wide::numbers(rows, 1); }}},
      {"count_100000",
       {[] { return wide::count_linear(100000); },
        [](int rows) { return wide::documents(rows, 8, 8, 100000); }}},
      {"powers_300",
       {[] { return wide::listed_powers(300, 2, false); },
        [](int rows) { return wide::numbers(rows, 300); }}},
      {"powers_330",
       {[] { return wide::listed_powers(330, 2, false); },
        [](int rows) { return wide::numbers(rows, 330); }}},
      {"powers_1000",  // stored sparse: its dense form would be 2 GB
       {[] { return wide::listed_powers(1000, 2, true); },
        [](int rows) { return wide::numbers(rows, 1000); }}},
      {"powers_50_cubed",
       {[] { return wide::listed_powers(50, 3, false); },
        [](int rows) { return wide::numbers(rows, 50); }}},
      {"degree_300",
       {[] { return wide::polynomial_by_degree(300, 2); },
        [](int rows) { return wide::numbers(rows, 300); }}},
      {"one_hot_10000",
       {[] { return wide::one_hot(10000, false, false); },
        [](int rows) { return wide::categories(rows, 10000, false); }}},
      {"scored_one_hot_10000",
       {[] { return wide::one_hot(10000, false, true); },
        [](int rows) { return wide::categories(rows, 10000, false); }}},
      {"degree_1000_head",  // 501,501 terms a row into a softmax head
       {[] { return polynomial_head(1000); }, [](int rows) { return wide::numbers(rows, 1000); }}},
      {"hashing_1048576_head",  // documents of 8 words hashed over 2^20 features into the head
       {[] { return hashing_head(1 << 20); },
        [](int rows) { return wide::documents(rows, 8, 8, 100000); }}},
      {"count_forest_300",  // documents of 300 words over 1,000 into 60 trees of depth 8
       {[] { return count_forest(1000); },
        [](int rows) { return wide::documents(rows, 300, 300, 1000); }}},
      {"text_scored_one_hot_10000",  // texts c0 ... into a linear body over their one-hot
       {[] { return wide::one_hot(10000, true, true); },
        [](int rows) { return wide::categories(rows, 10000, true); }}},
      {"text_one_hot_10000",
       {[] { return wide::one_hot(10000, true, false); },
        [](int rows) { return wide::categories(rows, 10000, true); }}},
      {"replace_200000",  // rows of 3 'a' and, half-way, one of 200,000, each 'a' by 100 bytes
       {[] { return wide::string_replace(std::string(100, 'b')); },
        [](int rows) { return wide::letters(rows, 3, rows / 2, 200000); }}},
      {"replace_500",  // rows of 500 'a', each by 17 bytes
       {[] { return wide::string_replace(std::string(17, 'b')); },
        [](int rows) { return wide::letters(rows, 500); }}},
      {"replace_lower_32768",  // rows of 32,768 'a', each by 2,048 bytes, then 20 Lowercase
       {[] { return wide::replaced_then_lowered(2048, 20); },
        [](int rows) { return wide::letters(rows, 32768); }}},
  };
  return all;
}

double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A model file, fed rows of numbers under its first declared input.
Case file_case(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  zyvo::ZYVOModel model;
  if (!model.ParseFromString(bytes) || model.inputs_size() == 0) {
    std::fprintf(stderr, "%s: not a model file with inputs\n", path.c_str());
    std::exit(1);
  }
  const std::string name = model.inputs(0).name();
  const auto& shape = model.inputs(0).type().shape();
  const int width = shape.size() > 1 && shape[1] > 0 ? static_cast<int>(shape[1]) : 1;
  return {[model] { return model; },
          [name, width](int rows) {
            TensorMap inputs;
            inputs[name] = wide::numbers(rows, width).at("x");
            return inputs;
          }};
}

}  // namespace

int main(int argc, char** argv) {
  const bool from_file = argc > 1 && std::string(argv[1]).rfind("file:", 0) == 0;
  if (argc < 4 || (!from_file && cases().count(argv[1]) == 0)) {
    std::fprintf(stderr, "usage: wide_cases CASE THREADS ROWS [TARGET_KIB [MAX_ROWS]]; cases:");
    for (const auto& [name, c] : cases()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  const Case c = from_file ? file_case(std::string(argv[1]).substr(5)) : cases().at(argv[1]);
  const char* allocator = std::getenv("WIDE_CASES_ALLOCATOR");
  if (allocator == nullptr || std::string(allocator) != "default") {
    zyvo::rt::impl::use_server_memory_settings();
  }
  const int threads = std::atoi(argv[2]);
  if (const char* budget = std::getenv("WIDE_CASES_BUDGET_MB")) {
    zyvo::rt::impl::MemoryBudget::process().set_limit(std::strtoull(budget, nullptr, 10) << 20);
  }
  const int rows = std::atoi(argv[3]);
  const std::string bytes = c.model().SerializeAsString();
  zyvo::rt::LoadOptions options;
  options.n_threads = threads;
  options.run_verification = false;
  options.run_warmup = false;
  zyvo::rt::impl::LoadedModel loaded;
  try {
    loaded = zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), options);
  } catch (const std::exception& e) {
    std::printf("refused at load: %s\n", e.what());
    return 2;
  }
  auto& executor = dynamic_cast<zyvo::rt::impl::GraphExecutor&>(*loaded.model);
  if (argc > 4) executor.block_target = std::strtoull(argv[4], nullptr, 10) << 10;
  if (argc > 5) executor.max_block_rows = std::atoi(argv[5]);
  const TensorMap inputs = c.request(rows);

  // WIDE_CASES_ROUNDS=N: N - 1 untimed predictions of the same request first, as a serving
  // process has answered before, so that the timed one finds what they kept.
  const char* rounds = std::getenv("WIDE_CASES_ROUNDS");
  for (int k = 1; k < (rounds != nullptr ? std::atoi(rounds) : 1); ++k) {
    try {
      zyvo::rt::impl::PredictionMemory memory(inputs);
      executor.predict_named(inputs, {});
    } catch (const std::exception&) {
      break;  // the timed prediction reports the refusal
    }
  }
  const double cpu_before = seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wall_before = std::chrono::steady_clock::now();
  std::string verdict = "answered";
  uint64_t account_peak = 0;
  // WIDE_CASES_MERGED=1: the request merged with its own first 16 rows after it, as the batcher
  // merges two requests; the digest covers the request's own rows.
  const bool merged = std::getenv("WIDE_CASES_MERGED") != nullptr &&
                      std::string(std::getenv("WIDE_CASES_MERGED")) == "1";
  TensorMap asked = inputs;
  zyvo::rt::impl::MergedRequests requests{{0}, rows};
  if (merged) {
    const int neighbour = std::min(rows, 16);
    for (auto& [name, t] : asked) {
      const zyvo::rt::Tensor after = zyvo::rt::slice_rows(t, 0, neighbour);
      t = zyvo::rt::stack_rows({&inputs.at(name), &after});
    }
    requests = {{0, rows}, rows + neighbour};
  }
  try {
    const zyvo::rt::impl::MergedRequestsScope batch(requests);
    zyvo::rt::impl::PredictionMemory memory(asked);
    const TensorMap outputs = executor.predict_named(asked, {});
    account_peak = memory.account().total_peak();
    std::printf("digest %016llx\n", static_cast<unsigned long long>(digest_of(outputs, rows)));
    for (const auto& [name, t] : outputs) {
      double sum = 0;
      if (t.dtype != zyvo::rt::DataType::STRING) {
        for (int r = 0; r < t.rows; r += std::max(1, t.rows / 1000)) {
          for (int col = 0; col < t.cols; col += std::max(1, t.cols / 100)) sum += t.get(r, col);
        }
      }
      std::printf("output %s %d x %d, sampled sum %.6g\n", name.c_str(), t.rows, t.cols, sum);
    }
  } catch (const std::exception& e) {
    verdict = std::string("refused: ") + e.what();
  }
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s threads=%d rows=%d block_rows=%d fixed_row_bytes=%llu\n", argv[1], threads, rows,
              executor.block_rows(), static_cast<unsigned long long>(executor.fixed_row_bytes()));
  std::printf("%s\n", verdict.c_str());
  std::printf("account_peak_mb=%.1f peak_rss_mb=%.1f cpu_s=%.3f wall_s=%.3f\n",
              static_cast<double>(account_peak) / 1e6,
              static_cast<double>(usage.ru_maxrss) * 1024 / 1e6, cpu, wall);
  return verdict == "answered" ? 0 : 2;
}
