// Times the wide operators on one thread, for bench/compare/wide_ops_sklearn.py:
//   wide_timing polynomial ROWS COLS MIN_SECONDS   degree-2 PolynomialFeatures (with the bias)
//   wide_timing tfidf DOCS TERMS MIN_SECONDS       Tokenizer, CountVectorizer, TfIdfTransformer
//                                                  and Normalizer over TERMS words
//   wide_timing tfidf-model DOCS TERMS MIN_SECONDS the same nodes as a model file, loaded with
//                                                  zyvo::rt::Model on one thread (what the load
//                                                  prepares included) and asked through
//                                                  Model::predict: in row blocks, within the
//                                                  prediction's working-memory account
//   wide_timing polynomial-model ROWS COLS MIN_SECONDS  the polynomial the same way, a model
//                                                  over an input declared COLS wide
//   wide_timing nmf-model DOCS TERMS MIN_SECONDS   Tokenizer, NGram(1, 1) (as the guide writes
//                                                  ngram_range=(1, 1)), CountVectorizer,
//                                                  TfIdfTransformer, Normalizer and NMF onto 20
//                                                  components over DOCS documents of 2,000 to
//                                                  4,000 words, a model the same way
// A first argument --system-allocator leaves the allocator as glibc sets it (no mmap threshold,
// no huge pages), so that a profile shows the operators' own work rather than page faults.
// The first two run their nodes over a value store, as a prediction's graph does, without row
// blocks or the prediction's account. All run with the server's memory settings
// (use_server_memory_settings) unless told otherwise, on rows the script generates the same way.
// Prints "seconds S rss R": the median of the calling thread's CPU time per call
// (median_timing.h; page faults included), and how far the process's peak resident memory rose
// above where it stood before the first call, in bytes.
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/compare/median_timing.h"
#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/server_memory.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_node.h"
#include "tests/support/process_memory.h"
#include "tests/support/text_models.h"
#include "tests/support/wide_models.h"

namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::Tensor;

// The NMF pipeline's components.
constexpr int kTopics = 20;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "wide_timing: " << message << "\n";
  std::exit(1);
}

impl::AttrVal tensor_ref(const std::string& name) {
  impl::AttrVal a;
  a.kind = impl::AttrKind::TENSOR_REF;
  a.tensor_ref = name;
  return a;
}

std::unique_ptr<impl::OperatorNode> node(const std::string& domain, const std::string& op,
                                         const std::string& input, const std::string& output,
                                         std::unordered_map<std::string, impl::AttrVal> attrs) {
  auto n = std::make_unique<impl::OperatorNode>(domain, op, std::move(attrs));
  n->inputs = {input};
  n->outputs = {output};
  return n;
}

// x[i, j] = ((31 i + 17 j) mod 101) / 50 - 1, as the script makes it.
Tensor polynomial_rows(int rows, int cols) {
  std::vector<float> x(static_cast<size_t>(rows) * cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      x[static_cast<size_t>(i) * cols + j] =
          static_cast<float>((31 * static_cast<int64_t>(i) + 17 * j) % 101) * 0.02f - 1.0f;
    }
  }
  return Tensor::from_floats(rows, cols, std::move(x));
}

// What the calling thread's `call` costs (median CPU seconds) and how far the process's peak
// resident memory rises, printed as "seconds S rss R".
template <typename Call>
void print_timing(Call&& call, double min_seconds) {
  zyvo::rt::testing::reset_peak("self");
  const uint64_t before = zyvo::rt::testing::status_bytes("/proc/self/status", "VmRSS:");
  const double seconds = zyvo::bench::median_seconds(call, min_seconds, true);
  const uint64_t peak = zyvo::rt::testing::status_bytes("/proc/self/status", "VmHWM:");
  std::printf("seconds %.6f rss %llu\n", seconds,
              static_cast<unsigned long long>(peak > before ? peak - before : 0));
}

// Document r: the eight words w<(7919 r k + 104729 k) mod terms> for k = 1 .. 8.
Tensor documents(int docs, int terms) {
  std::vector<std::string> text(static_cast<size_t>(docs));
  for (int r = 0; r < docs; ++r) {
    for (int64_t k = 1; k <= 8; ++k) {
      const int64_t w = (7919 * r * k + 104729 * k) % terms;
      text[static_cast<size_t>(r)] += (k > 1 ? " w" : "w") + std::to_string(w);
    }
  }
  return Tensor::from_strings(docs, 1, std::move(text));
}

}  // namespace

int main(int argc, char** argv) {
  const bool system_allocator = argc > 1 && std::string(argv[1]) == "--system-allocator";
  if (system_allocator) {
    --argc;
    ++argv;
  }
  if (argc != 5)
    fail(
        "usage: wide_timing [--system-allocator] polynomial|polynomial-model ROWS COLS "
        "MIN_SECONDS | tfidf|tfidf-model|nmf-model DOCS TERMS MIN_SECONDS");
  impl::register_builtin_operators();
  if (!system_allocator) impl::use_server_memory_settings();
  const std::string what = argv[1];
  const int rows = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]);
  const double min_seconds = std::atof(argv[4]);
  impl::ConstantMap constants;
  std::vector<std::unique_ptr<impl::OperatorNode>> nodes;
  Tensor input;
  std::string input_name = "x";
  if (what == "polynomial") {
    input = polynomial_rows(rows, width);
    nodes.push_back(node("zyvo.feature", "PolynomialFeatures", "x", "y", {}));
  } else if (what == "tfidf") {
    input_name = "text";
    input = documents(rows, width);
    std::vector<std::string> words;
    std::vector<float> idf;
    for (int k = 0; k < width; ++k) {
      words.push_back("w" + std::to_string(k));
      idf.push_back(1.0f + static_cast<float>(k % 13) * 0.25f);
    }
    constants["words"] = std::make_shared<const Tensor>(Tensor::from_strings(1, width, words));
    constants["idf"] = std::make_shared<const Tensor>(Tensor::from_floats(1, width, idf));
    nodes.push_back(node("zyvo.text", "Tokenizer", "text", "tokens", {}));
    nodes.push_back(node("zyvo.text", "CountVectorizer", "tokens", "counts",
                         {{"vocabulary", tensor_ref("words")}}));
    nodes.push_back(
        node("zyvo.text", "TfIdfTransformer", "counts", "weighted", {{"idf", tensor_ref("idf")}}));
    nodes.push_back(node("zyvo.feature", "Normalizer", "weighted", "features", {}));
  } else if (what == "tfidf-model" || what == "polynomial-model" || what == "nmf-model") {
    zyvo::ZYVOModel proto;
    zyvo::rt::TensorMap inputs;
    if (what == "nmf-model") {
      proto = zyvo::rt::testing::wide::tfidf_nmf(width, kTopics, true);
      inputs = zyvo::rt::testing::wide::long_documents(rows, width);
    } else if (what == "tfidf-model") {
      if (!google::protobuf::TextFormat::ParseFromString(zyvo::rt::testing::tfidf_model_text(width),
                                                         &proto)) {
        fail("cannot parse the model");
      }
      inputs["text"] = documents(rows, width);
    } else {
      proto = zyvo::rt::testing::wide::polynomial_by_degree(width, 2);
      inputs["x"] = polynomial_rows(rows, width);
    }
    const std::string bytes = proto.SerializeAsString();
    zyvo::rt::LoadOptions options;
    options.n_threads = 1;
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    if (!loaded.ok()) fail(loaded.message());
    const std::unique_ptr<zyvo::rt::Model> model = std::move(loaded).value();
    print_timing(
        [&] {
          auto answer = model->predict(inputs, {});
          if (!answer.ok()) fail(answer.message());
        },
        min_seconds);
    return 0;
  } else {
    fail("unknown workload " + what);
  }
  const auto call = [&] {
    impl::ValueStore store(&constants);
    store.values[input_name] = Tensor(input);
    for (const auto& n : nodes) {
      const zyvo::rt::Status s = n->execute(store, rows);
      if (!s.ok()) fail(s.message());
    }
  };
  print_timing(call, min_seconds);
  return 0;
}
