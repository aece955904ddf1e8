// The load-work counts of the verification and warm-up cases (bench/README.md, "Load work: what a
// case row brings"): files whose cases ask for more than their allowance at full size (a long
// text, user-function calls, a wide row, support vectors and class pairs, layers) and real-size
// models that must keep loading.
//   case_work [NAME...]            loads each file through Model::load (one thread) and prints its
//                                  size, its allowance, the count of one run of its first case,
//                                  the verdict with the steps counted, and the CPU time of the load
//   case_work --measure [NAME...]  runs one prediction of each file's first case (on a smaller
//                                  case of the same file where a full one would run for minutes),
//                                  the cases left out of the load, and prints its CPU time beside
//                                  its count: the nanoseconds a counted step takes
// Without names, every case.
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/case_entries.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/load_work.h"
#include "runtime/loader/model_loader.h"
#include "tests/support/case_work_models.h"
#include "tests/support/process_time.h"
#include "tests/support/text_models.h"

namespace {

using zyvo::rt::testing::cpu_seconds_of;

struct Case {
  const char* name;
  bool hostile;
  std::function<std::string()> file;
  // A file of the same kind whose one run is short enough to time (null: the file itself).
  std::function<std::string()> measured;
};

// A text model of `terms` words with a warm-up case of `documents` documents of 8 words.
std::string tfidf_case_file(int terms, int documents) {
  zyvo::ZYVOModel model;
  google::protobuf::TextFormat::ParseFromString(zyvo::rt::testing::tfidf_model_text(terms), &model);
  zyvo::rt::testing::add_warmup(model, "text", 1, 1, [&](zyvo::Tensor& tensor) {
    tensor.mutable_type()->set_dtype(zyvo::STRING);
    tensor.mutable_type()->add_shape(documents);
    tensor.mutable_type()->add_shape(1);
    for (int d = 0; d < documents; ++d) {
      std::string text;
      for (int w = 0; w < 8; ++w) text += "w" + std::to_string((d * 31 + w * 7) % terms) + " ";
      tensor.mutable_string_data()->add_values(text);
    }
  });
  return model.SerializeAsString();
}

const std::vector<Case>& cases() {
  using zyvo::rt::testing::logistic_network_case_file;
  using zyvo::rt::testing::polynomial_svc_case_file;
  using zyvo::rt::testing::probability_svc_case_file;
  using zyvo::rt::testing::regex_replace_case_file;
  using zyvo::rt::testing::tokenizer_case_file;
  using zyvo::rt::testing::user_call_case_file;
  using zyvo::rt::testing::wide_derive_case_file;
  static const std::vector<Case> kCases = {
      {"tokenizer-500KB-row-1000-runs", true, [] { return tokenizer_case_file(500000, 1000); },
       nullptr},
      {"tokenizer-500KB-row-10-cases", true, [] { return tokenizer_case_file(500000, 1000, 10); },
       nullptr},
      {"user-calls-65534-1000-columns", true, [] { return user_call_case_file(14, 1000); },
       [] { return user_call_case_file(14, 10); }},
      {"derive-200000-columns", true, [] { return wide_derive_case_file(200000, 8); },
       [] { return wide_derive_case_file(10000, 8); }},
      {"svc-220-classes-probabilities", true,
       [] { return probability_svc_case_file(220, 1, 4, 100, 100); },
       [] { return probability_svc_case_file(220, 1, 4, 20, 1); }},
      {"svc-poly-degree-64-60000-vectors", true,
       [] { return polynomial_svc_case_file(60000, 3, 64, 150, 1000); },
       [] { return polynomial_svc_case_file(60000, 3, 64, 150, 1); }},
      {"network-27000-logistic-layers", true,
       [] { return logistic_network_case_file(27000, 1, 100, 1000); },
       [] { return logistic_network_case_file(27000, 1, 100, 1); }},
      {"regex-replace-a*b|a-500KB-row", true,
       [] { return regex_replace_case_file("a*b|a", 500000, 1); },
       [] { return regex_replace_case_file("a*b|a", 40000, 1); }},
      {"regex-replace-a-500KB-row", false, [] { return regex_replace_case_file("a", 500000, 10); },
       nullptr},
      {"regex-replace-words-500KB-row", false,
       [] { return regex_replace_case_file("\\b\\w\\w+\\b", 500000, 10); }, nullptr},
      {"tokenizer-2KB-rows", false, [] { return tokenizer_case_file(2000, 100); }, nullptr},
      {"tfidf-20000-terms-1000-documents", false, [] { return tfidf_case_file(20000, 1000); },
       nullptr},
      {"derive-15-additions-4x10000-10-runs", false,
       [] { return wide_derive_case_file(4, 4, 10000, 10); }, nullptr},
      {"derive-255-additions-200000-rows-10-runs", false,
       [] { return wide_derive_case_file(1, 8, 200000, 10); }, nullptr},
      {"svc-10-classes-2000-vectors-1000-rows", false,
       [] { return probability_svc_case_file(10, 200, 64, 1000, 1); }, nullptr},
      {"svc-poly-2000-vectors-1000-rows", false,
       [] { return polynomial_svc_case_file(2000, 20, 3, 1000, 1); }, nullptr},
      {"network-3x100-logistic-10000-rows", false,
       [] { return logistic_network_case_file(3, 100, 10000, 1); }, nullptr},
  };
  return kCases;
}

// The inputs of the first warm-up case of `model` and the count of one run of them.
uint64_t first_case_count(const std::string& bytes, zyvo::rt::TensorMap* inputs_out,
                          zyvo::rt::impl::LoadedModel* loaded_out) {
  using zyvo::rt::impl::build_case_entries;
  using zyvo::rt::impl::CaseEntryMap;
  using zyvo::rt::impl::CaseWork;
  using zyvo::rt::impl::GraphExecutor;
  using zyvo::rt::impl::load_from_bytes;
  using zyvo::rt::impl::load_work_bytes;
  using zyvo::rt::impl::LoadedModel;
  using zyvo::rt::impl::LoadLimits;
  using zyvo::rt::impl::resolve_refs;
  zyvo::ZYVOModel model;
  model.ParseFromString(bytes);
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  options.run_warmup = false;
  options.run_verification = false;
  LoadedModel loaded = load_from_bytes(bytes.data(), bytes.size(), options);
  // The case's tensors under the file's own limits, as a load makes them.
  const LoadLimits limits(bytes.size(), load_work_bytes(model));
  static CaseEntryMap entries;
  entries = build_case_entries(model, false, true);
  const zyvo::rt::TensorMap inputs = resolve_refs(entries, model.warmup().cases(0).inputs());
  const CaseWork work(load_work_bytes(model), static_cast<GraphExecutor&>(*loaded.model));
  const uint64_t steps = work.run_steps(inputs);
  if (inputs_out != nullptr) *inputs_out = inputs;
  if (loaded_out != nullptr) *loaded_out = std::move(loaded);
  return steps;
}

void load(const Case& c) {
  using zyvo::rt::impl::LoadLimits;
  const std::string bytes = c.file();
  zyvo::ZYVOModel model;
  model.ParseFromString(bytes);
  const LoadLimits limits(bytes.size(), zyvo::rt::impl::load_work_bytes(model));
  const uint64_t allowance = limits.work_limit();
  const uint64_t per_run = first_case_count(bytes, nullptr, nullptr);
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  std::string verdict;
  const double cpu = cpu_seconds_of([&] {
    auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
    verdict = loaded.ok() ? "loaded" : "refused: " + loaded.message().substr(0, 96);
  });
  std::printf("%-40s %8zu bytes  allowance %.3g  a run %.4g steps  charged %.4g  %.3f s CPU  %s\n",
              c.name, bytes.size(), static_cast<double>(allowance), static_cast<double>(per_run),
              static_cast<double>(LoadLimits::last_work_charged()), cpu, verdict.c_str());
  std::fflush(stdout);
}

void measure(const Case& c) {
  const std::string bytes = c.measured ? c.measured() : c.file();
  zyvo::rt::TensorMap inputs;
  zyvo::rt::impl::LoadedModel loaded;
  const uint64_t steps = first_case_count(bytes, &inputs, &loaded);
  // The first run and the slowest of two more (a case's runs after the first find their memory
  // mapped).
  const auto run = [&] {
    return cpu_seconds_of(
        [&] { loaded.model->predict_named_serial(inputs, std::vector<std::string>{}); });
  };
  const double first = run();
  const double again = std::max(run(), run());
  std::printf(
      "%-40s counted %.4g steps a run; first run %.4f s CPU (%.3f ns a step), "
      "then %.4f s (%.3f ns a step)\n",
      c.name, static_cast<double>(steps), first, first * 1e9 / static_cast<double>(steps), again,
      again * 1e9 / static_cast<double>(steps));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool measuring = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--measure") {
      measuring = true;
    } else {
      names.push_back(arg);
    }
  }
  for (const Case& c : cases()) {
    if (!names.empty() && std::find(names.begin(), names.end(), c.name) == names.end()) continue;
    if (measuring) {
      measure(c);
    } else {
      load(c);
    }
  }
  return 0;
}
