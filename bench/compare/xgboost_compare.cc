// XGBoost's own predictor against zyvo::rt::Model on 500-tree depth-8 ensembles, one thread each.
// XGBoost (Debian's libxgboost-dev, linked into this program only) trains two regression
// ensembles of complete trees on generated rows, one with 2 % of the values missing and one
// without missing values; with --classifier it also loads the boosted classifier that
// compare/xgboost_classifier.py fitted (uneven trees, probabilities through the logistic). Each
// JSON model becomes a zyvo model; both predictors then predict the same rows, 1, 256, 10,000 and
// 100,000 of them, and must agree before any time is printed. Prints one Markdown table of
// microseconds per row for each ensemble.
//   xgboost_compare [MIN_SECONDS] [--rounds N] [--cpu-time] [--save DIR] [--classifier DIR]
//                   [--only-classifier]
// MIN_SECONDS (default 0.5) is the least time each measurement runs for; with --rounds N (default
// 1) each row count is measured N times, XGBoost and zyvo alternately, and the medians of the
// rounds are printed; --cpu-time times the calling thread's CPU time instead of wall time (both
// predict on the calling thread): the two for a machine that other work shares. --save writes each
// converted model as DIR/<case>.pbtxt and its 100,000 rows as DIR/<case>_rows.f32 (row-major
// float32), <case> being "missing", "no_missing" or "classifier", for compare/model_timing (and
// perf) to run alone. --classifier DIR reads DIR/classifier.json and DIR/classifier_rows.f32;
// --only-classifier skips the two trained ensembles.
#include <google/protobuf/text_format.h>
#include <xgboost/c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/compare/median_timing.h"
#include "bench/compare/single_thread_model.h"
#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "support/random_forest.h"

namespace {

constexpr int kFeatures = 50;
constexpr int kTrees = 500;
constexpr int kDepth = 8;
constexpr int kTrainRows = 20000;
constexpr int kTrainThreads = 2;
constexpr int kRowCounts[] = {1, 256, 10000, 100000};
// XGBoost's time over ours, from 10,000 rows on: the complete trees, the uneven classifier.
constexpr double kTrainedTarget = 3;
constexpr double kClassifierTarget = 6;

// The two trained ensembles: trained, and predicted, on rows with this share of values missing.
struct Case {
  const char* name;
  double missing_share;
};
constexpr Case kCases[] = {{"missing", 0.02}, {"no_missing", 0.0}};

// One ensemble to compare: XGBoost's booster, its saved JSON and the rows both predict.
struct Ensemble {
  std::string name;
  std::string description;
  BoosterHandle booster = nullptr;
  nlohmann::json saved;
  std::vector<float> rows;
  double target = kTrainedTarget;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "xgboost_compare: %s\n", message.c_str());
  std::exit(1);
}

void check(int xgboost_status) {
  if (xgboost_status != 0) fail(XGBGetLastError());
}

// Row-major rows of kFeatures values in [-2, 2], a share of them missing (NaN).
std::vector<float> generated_rows(int rows, uint32_t seed, double missing_share) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::bernoulli_distribution missing(missing_share);
  std::vector<float> out(static_cast<size_t>(rows) * kFeatures);
  for (float& v : out)
    v = missing(random) ? std::numeric_limits<float>::quiet_NaN() : value(random);
  return out;
}

// A target with interactions between features, so that depth-8 trees keep splitting.
float target(const float* row, std::mt19937& random) {
  auto at = [&](int j) { return std::isnan(row[j]) ? 0.0f : row[j]; };
  float y = 0;
  for (int j = 0; j < kFeatures; ++j) y += std::sin(at(j) * static_cast<float>(1 + j % 3));
  y += at(0) * at(1) - at(2) * at(3) * at(4) + (at(5) > 0 ? at(6) : -at(7));
  return y + std::normal_distribution<float>(0.0f, 0.3f)(random);
}

BoosterHandle train(double missing_share) {
  const std::vector<float> rows = generated_rows(kTrainRows, 11, missing_share);
  std::vector<float> labels(kTrainRows);
  std::mt19937 noise(12);
  for (int r = 0; r < kTrainRows; ++r)
    labels[r] = target(&rows[static_cast<size_t>(r) * kFeatures], noise);
  DMatrixHandle data;
  check(XGDMatrixCreateFromMat(rows.data(), kTrainRows, kFeatures, std::nanf(""), &data));
  check(XGDMatrixSetFloatInfo(data, "label", labels.data(), kTrainRows));
  BoosterHandle booster;
  check(XGBoosterCreate(&data, 1, &booster));
  const std::pair<const char*, std::string> params[] = {{"objective", "reg:squarederror"},
                                                        {"tree_method", "hist"},
                                                        {"max_depth", std::to_string(kDepth)},
                                                        {"eta", "0.1"},
                                                        {"nthread", std::to_string(kTrainThreads)},
                                                        {"seed", "0"},
                                                        {"verbosity", "0"}};
  for (const auto& [name, value] : params) check(XGBoosterSetParam(booster, name, value.c_str()));
  for (int i = 0; i < kTrees; ++i) check(XGBoosterUpdateOneIter(booster, i, data));
  check(XGDMatrixFree(data));
  check(XGBoosterSetParam(booster, "nthread", "1"));
  return booster;
}

nlohmann::json saved_model(BoosterHandle booster) {
  bst_ulong length = 0;
  const char* text = nullptr;
  check(XGBoosterSaveModelToBuffer(booster, R"({"format": "json"})", &length, &text));
  return nlohmann::json::parse(text, text + length);
}

zyvo::Tensor* float_tensor(zyvo::TensorValue* value, int n) {
  zyvo::Tensor* tensor = value->mutable_tensor();
  tensor->mutable_type()->set_dtype(zyvo::FLOAT32);
  tensor->mutable_type()->add_shape(n);
  return tensor;
}

// One XGBoost tree, node for node: a node goes to its left child when its value is below the
// threshold, to its default child when the value is missing; a leaf's value is its split
// condition.
void add_tree(const nlohmann::json& from, zyvo::Tree* tree) {
  const auto& left = from.at("left_children");
  const auto& right = from.at("right_children");
  const auto& default_left = from.at("default_left");
  const auto& feature = from.at("split_indices");
  const auto& condition = from.at("split_conditions");
  const int n = static_cast<int>(left.size());
  tree->set_num_nodes(n);
  auto* thresholds = float_tensor(tree->mutable_split_threshold(), n)->mutable_float32_data();
  auto* leaves = float_tensor(tree->mutable_leaf_value(), n)->mutable_float32_data();
  for (int i = 0; i < n; ++i) {
    const bool leaf = left[i].get<int>() < 0;
    const float value = condition[i].get<float>();
    tree->add_node_kind(leaf ? zyvo::Tree::LEAF : zyvo::Tree::BRANCH);
    tree->add_split_feature(leaf ? -1 : feature[i].get<int>());
    tree->add_split_op(zyvo::Tree::LESS_THAN);
    thresholds->add_values(leaf ? 0.0f : value);
    leaves->add_values(leaf ? value : 0.0f);
    tree->add_children_offset(leaf ? -1 : tree->children_index_size());
    tree->add_children_count(leaf ? 0 : 2);
    tree->add_default_child(
        leaf ? -1 : (default_left[i].get<int>() != 0 ? left[i] : right[i]).get<int>());
    if (!leaf) {
      tree->add_children_index(left[i].get<int>());
      tree->add_children_index(right[i].get<int>());
    }
  }
}

zyvo::ZYVOModel zyvo_model(const nlohmann::json& saved) {
  const nlohmann::json& learner = saved.at("learner");
  zyvo::ZYVOModel model;
  zyvo::TreeEnsemble* ensemble = zyvo::rt::testing::add_forest_node(model, kFeatures);
  const float base_score =
      std::stof(learner.at("learner_model_param").at("base_score").get<std::string>());
  const bool logistic = learner.at("objective").at("name") == "binary:logistic";
  // A logistic objective keeps its base score as a probability; the trees add to its log-odds.
  const float base_margin =
      logistic ? static_cast<float>(-std::log(1.0 / double{base_score} - 1.0)) : base_score;
  if (logistic) ensemble->set_post_transform(zyvo::SIGMOID);
  float_tensor(ensemble->mutable_base_scores(), 1)->mutable_float32_data()->add_values(base_margin);
  for (const auto& tree : learner.at("gradient_booster").at("model").at("trees")) {
    add_tree(tree, ensemble->add_trees());
  }
  return model;
}

void save(const zyvo::ZYVOModel& model, const std::vector<float>& rows, const std::string& dir,
          const std::string& name) {
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(model, &text)) fail("cannot print the model");
  std::ofstream(dir + "/" + name + ".pbtxt") << text;
  std::ofstream out(dir + "/" + name + "_rows.f32", std::ios::binary);
  out.write(reinterpret_cast<const char*>(rows.data()),
            static_cast<std::streamsize>(rows.size() * sizeof(float)));
  if (!out) fail("cannot write to " + dir);
}

// XGBoost's in-place prediction from a dense float array (no DMatrix, no prediction cache); the
// result stays XGBoost's until its next call.
const float* xgboost_predict(BoosterHandle booster, const float* rows, int n) {
  const std::string values = "{\"data\": [" + std::to_string(reinterpret_cast<uintptr_t>(rows)) +
                             ", true], \"shape\": [" + std::to_string(n) + ", " +
                             std::to_string(kFeatures) + "], \"typestr\": \"<f4\", \"version\": 3}";
  const char* config = R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": 0,
                           "strict_shape": false, "missing": NaN, "cache_id": 0})";
  const bst_ulong* shape = nullptr;
  bst_ulong dims = 0;
  const float* result = nullptr;
  check(
      XGBoosterPredictFromDense(booster, values.c_str(), config, nullptr, &shape, &dims, &result));
  return result;
}

zyvo::rt::TensorMap zyvo_predict(const zyvo::rt::Model& model, const zyvo::rt::TensorMap& inputs) {
  auto predicted = model.predict(inputs, {"y"});
  if (!predicted.ok()) fail(predicted.status().message());
  return std::move(predicted).value();
}

// The largest difference between the two predictions; fails beyond float rounding.
double largest_difference(const zyvo::rt::Tensor& ours, const float* theirs, int n) {
  double largest = 0;
  for (int r = 0; r < n; ++r) {
    const double difference = std::fabs(ours.get(r, 0) - double{theirs[r]});
    if (!(difference <= 1e-4 * std::max(1.0, std::fabs(double{theirs[r]})))) {
      fail("row " + std::to_string(r) + " of " + std::to_string(n) + ": zyvo " +
           std::to_string(ours.get(r, 0)) + ", XGBoost " + std::to_string(theirs[r]));
    }
    largest = std::max(largest, difference);
  }
  return largest;
}

std::vector<size_t> tree_sizes(const nlohmann::json& saved) {
  std::vector<size_t> sizes;
  for (const auto& tree : saved.at("learner").at("gradient_booster").at("model").at("trees")) {
    sizes.push_back(tree.at("left_children").size());
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

Ensemble trained(const Case& c) {
  Ensemble e;
  e.name = c.name;
  e.booster = train(c.missing_share);
  e.saved = saved_model(e.booster);
  e.rows = generated_rows(kRowCounts[3], 21, c.missing_share);
  const std::vector<size_t> sizes = tree_sizes(e.saved);
  size_t nodes = 0;
  for (const size_t n : sizes) nodes += n;
  char text[256];
  std::snprintf(text, sizeof text,
                "%d trees of depth %d (%.0f nodes per tree) over %d features, trained and "
                "predicted with %.0f %% of the values missing",
                kTrees, kDepth, static_cast<double>(nodes) / kTrees, kFeatures,
                100 * c.missing_share);
  e.description = text;
  return e;
}

std::vector<float> read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> rows(static_cast<size_t>(kRowCounts[3]) * kFeatures);
  in.read(reinterpret_cast<char*>(rows.data()),
          static_cast<std::streamsize>(rows.size() * sizeof(float)));
  if (!in) fail("cannot read " + std::to_string(kRowCounts[3]) + " rows from " + path);
  return rows;
}

Ensemble loaded_classifier(const std::string& dir) {
  Ensemble e;
  e.name = "classifier";
  e.target = kClassifierTarget;
  check(XGBoosterCreate(nullptr, 0, &e.booster));
  check(XGBoosterLoadModel(e.booster, (dir + "/classifier.json").c_str()));
  check(XGBoosterSetParam(e.booster, "nthread", "1"));
  e.saved = saved_model(e.booster);
  e.rows = read_rows(dir + "/classifier_rows.f32");
  const std::vector<size_t> sizes = tree_sizes(e.saved);
  char text[256];
  std::snprintf(text, sizeof text,
                "XGBClassifier of %zu trees, max_depth %d, trees of %zu to %zu nodes (median %zu) "
                "over %d features, probabilities",
                sizes.size(), kDepth, sizes.front(), sizes.back(), sizes[sizes.size() / 2],
                kFeatures);
  e.description = text;
  return e;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Converts, checks and times one ensemble, and prints its table.
void compare(const Ensemble& e, double min_seconds, int rounds, bool cpu_time,
             const std::string& save_dir) {
  const zyvo::ZYVOModel message = zyvo_model(e.saved);
  const std::unique_ptr<zyvo::rt::Model> model = zyvo::bench::load_single_threaded(message);
  if (!save_dir.empty()) save(message, e.rows, save_dir, e.name);
  std::printf("\n%s: %s\n\n", e.name.c_str(), e.description.c_str());
  std::printf(
      "| rows | XGBoost us/row | zyvo us/row | XGBoost / zyvo | target | met | max abs "
      "difference |\n");
  std::printf("|---:|---:|---:|---:|---:|---|---:|\n");
  for (const int n : kRowCounts) {
    zyvo::rt::TensorMap inputs;
    inputs["x"] = zyvo::rt::Tensor::from_floats(
        n, kFeatures,
        std::vector<float>(e.rows.begin(), e.rows.begin() + static_cast<size_t>(n) * kFeatures));
    const double difference = largest_difference(zyvo_predict(*model, inputs).at("y"),
                                                 xgboost_predict(e.booster, e.rows.data(), n), n);
    std::vector<double> xgboost_rounds;
    std::vector<double> zyvo_rounds;
    for (int round = 0; round < rounds; ++round) {
      xgboost_rounds.push_back(zyvo::bench::median_seconds(
          [&] { xgboost_predict(e.booster, e.rows.data(), n); }, min_seconds, cpu_time));
      zyvo_rounds.push_back(zyvo::bench::median_seconds([&] { zyvo_predict(*model, inputs); },
                                                        min_seconds, cpu_time));
    }
    const double xgboost_seconds = median(xgboost_rounds);
    const double zyvo_seconds = median(zyvo_rounds);
    const double ratio = xgboost_seconds / zyvo_seconds;
    std::printf("| %d | %.3f | %.3f | %.2f | ", n, 1e6 * xgboost_seconds / n,
                1e6 * zyvo_seconds / n, ratio);
    if (n >= 10000) {
      std::printf(">= %g | %s | %.2g |\n", e.target, ratio >= e.target ? "yes" : "no", difference);
    } else {
      std::printf("- | - | %.2g |\n", difference);
    }
    std::fflush(stdout);
  }
  check(XGBoosterFree(e.booster));
}

}  // namespace

int main(int argc, char** argv) {
  double min_seconds = 0.5;
  int rounds = 1;
  bool cpu_time = false;
  std::string save_dir;
  std::string classifier_dir;
  bool only_classifier = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--save" && a + 1 < argc) {
      save_dir = argv[++a];
    } else if (arg == "--classifier" && a + 1 < argc) {
      classifier_dir = argv[++a];
    } else if (arg == "--rounds" && a + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--cpu-time") {
      cpu_time = true;
    } else if (arg == "--only-classifier") {
      only_classifier = true;
    } else {
      min_seconds = std::atof(argv[a]);
    }
  }
  int major = 0, minor = 0, patch = 0;
  XGBoostVersion(&major, &minor, &patch);
  std::printf("XGBoost %d.%d.%d; one thread each; %s, median of %d round%s\n", major, minor, patch,
              cpu_time ? "thread CPU time" : "wall time", rounds, rounds == 1 ? "" : "s");
  if (!only_classifier) {
    for (const Case& c : kCases) compare(trained(c), min_seconds, rounds, cpu_time, save_dir);
  }
  if (!classifier_dir.empty())
    compare(loaded_classifier(classifier_dir), min_seconds, rounds, cpu_time, save_dir);
  return 0;
}
