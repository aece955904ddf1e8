// A small sample of each model body kind over any number of input columns, as node text: the
// body's message (its field of the node's body) with tables sized to the columns it reads. The
// values are plain numbers chosen so every row lands somewhere different; they are not fitted.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zyvo::rt::testing {

struct BodySample {
  int outputs = 1;                                  // output names the body writes
  std::function<std::string(int columns)> message;  // the body's message text
};

namespace body_samples {

inline std::string numbers(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return "[" + text + "]";
}

inline std::string int_list(const std::vector<int>& values) {
  std::string text;
  for (const int v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return "[" + text + "]";
}

// A table of the given dims (one or two) in FLOAT32 or FLOAT64.
inline std::string table(bool doubles, const std::vector<int>& dims,
                         const std::vector<double>& values) {
  return std::string("tensor { type { dtype: ") + (doubles ? "FLOAT64" : "FLOAT32") +
         " shape: " + int_list(dims) + " } " + (doubles ? "float64_data" : "float32_data") +
         " { values: " + numbers(values) + " } }";
}

// `count` values spread over [-2, 2] in a fixed order, shifted by `seed`.
inline std::vector<double> spread(int count, int seed) {
  std::vector<double> values;
  for (int k = 0; k < count; ++k) values.push_back(((k * 5 + seed * 3) % 9) * 0.5 - 2.0);
  return values;
}

// One tree: feature 0 below 0.5 goes on to a split on feature `second`.
inline std::string tree_fields(int second, double scale) {
  return "num_nodes: 5 node_kind: [BRANCH, BRANCH, LEAF, LEAF, LEAF] split_feature: [0, " +
         std::to_string(second) + ", -1, -1, -1] split_threshold { " +
         table(false, {5}, {0.5, -0.25, 0, 0, 0}) +
         " } children_index: [1, 2, 3, 4] children_offset: [0, 2, -1, -1, -1] "
         "children_count: [2, 2, 0, 0, 0] leaf_value { " +
         table(false, {5}, {0, 0, 1 * scale, -2 * scale, 0.5 * scale}) + " }";
}

}  // namespace body_samples

// The samples by body field name; a body kind missing here has no sample.
inline const std::map<std::string, BodySample>& model_body_samples() {
  using namespace body_samples;
  static const std::map<std::string, BodySample> kSamples = {
      {"tree", {1, [](int f) { return "tree { " + tree_fields(f > 1 ? f - 1 : 0, 10) + " }"; }}},
      {"tree_ensemble",
       {2,
        [](int f) {
          return "tree_ensemble { aggregation: SUM post_transform: SIGMOID trees { " +
                 tree_fields(f > 1 ? f - 1 : 0, 1) + " } trees { " + tree_fields(0, -0.75) + " } }";
        }}},
      {"linear",
       {1,
        [](int f) {
          return "linear { coefficients { " + table(false, {2, f}, spread(2 * f, 1)) +
                 " } intercept { " + table(false, {2}, {0.25, -1}) + " } }";
        }}},
      {"naive_bayes",
       {2,
        [](int f) {
          std::vector<double> variances;
          for (const double v : spread(2 * f, 2)) variances.push_back(v * v + 0.5);
          return "naive_bayes { class_log_priors { " +
                 table(false, {2}, {-0.5108256237659907, -0.916290731874155}) +
                 " } gaussian { means { " + table(false, {2, f}, spread(2 * f, 3)) +
                 " } variances { " + table(false, {2, f}, variances) + " } } }";
        }}},
      {"clustering",
       {2,
        [](int f) {
          return "clustering { prototype { centers { " + table(false, {3, f}, spread(3 * f, 4)) +
                 " } distance_measure: EUCLIDEAN } }";
        }}},
      {"svm",
       {2,
        [](int f) {
          return "svm { kernel { kernel_type: RBF support_vectors { " +
                 table(false, {3, f}, spread(3 * f, 5)) + " } dual_coefficients { " +
                 table(false, {1, 3}, {0.75, -0.5, -0.25}) + " } intercept { " +
                 table(false, {1}, {0.125}) +
                 " } gamma { double_value: 0.5 } n_support: [1, 2] } }";
        }}},
      {"neural_network",
       {1,
        [](int f) {
          return "neural_network { layers { weights { " + table(true, {3, f}, spread(3 * f, 6)) +
                 " } bias { " + table(true, {3}, {0.5, -0.25, 0}) +
                 " } activation: RELU } layers { weights { " +
                 table(true, {1, 3}, {1, -0.5, 0.75}) + " } bias { " + table(true, {1}, {0.1}) +
                 " } activation: IDENTITY } }";
        }}},
      {"anomaly_detection",
       {3,
        [](int f) {
          std::vector<double> precision(static_cast<size_t>(f) * f, 0.0);
          for (int k = 0; k < f; ++k) precision[static_cast<size_t>(k) * f + k] = 1.0 + 0.5 * k;
          return "anomaly_detection { elliptic_envelope { location { " +
                 table(true, {f}, spread(f, 7)) + " } precision { " +
                 table(true, {f, f}, precision) + " } offset { double_value: -3 } } }";
        }}},
  };
  return kSamples;
}

}  // namespace zyvo::rt::testing
