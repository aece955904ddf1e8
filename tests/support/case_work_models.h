// Model files whose warm-up cases ask for the load work of what their rows bring (a long text, a
// wide row, user-function calls, support vectors, class pairs, layers), at hostile and at real
// sizes, for the load-work tests and the load-work benchmark. Each builder returns the serialized
// model; the warm-up case's input entry is "case" and every case runs it `repeat` times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"

namespace zyvo::rt::testing {

// One input `name` of `dtype` and shape [-1, cols], one output "out".
inline zyvo::ZYVOModel case_work_frame(const std::string& name, zyvo::DataType dtype, int cols) {
  zyvo::ZYVOModel model;
  auto* in = model.add_inputs();
  in->set_name(name);
  in->mutable_type()->set_dtype(dtype);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(cols);
  model.add_outputs()->set_name("out");
  return model;
}

// The frame with one node `name` (`domain`/`op`) reading the input into "out".
inline zyvo::ZYVOModel one_node_frame(const std::string& input, zyvo::DataType dtype, int cols,
                                      const std::string& name, const std::string& domain,
                                      const std::string& op) {
  zyvo::ZYVOModel model = case_work_frame(input, dtype, cols);
  auto* node = model.add_nodes();
  node->set_name(name);
  node->set_domain(domain);
  node->set_op(op);
  node->add_inputs()->mutable_name()->set_value(input);
  node->add_outputs()->set_name("out");
  return model;
}

// `cases` warm-up cases of `repeat` runs each over the entry "case", a dense tensor named
// `input` that `fill` completes (its type and values).
template <typename Fill>
void add_warmup(zyvo::ZYVOModel& model, const std::string& input, int repeat, int cases,
                Fill&& fill) {
  auto* entry = model.add_tensor_entries();
  entry->set_id("case");
  auto* dense = entry->mutable_dense();
  dense->set_name(input);
  fill(*dense);
  for (int c = 0; c < cases; ++c) {
    auto* warmup = model.mutable_warmup()->add_cases();
    warmup->add_inputs()->set_id("case");
    warmup->set_repeat(repeat);
  }
}

// A rows x cols FLOAT32 case of values from `seed` in [-1, 1].
inline void fill_numbers(zyvo::Tensor& tensor, int rows, int cols, unsigned seed) {
  tensor.mutable_type()->set_dtype(zyvo::FLOAT32);
  tensor.mutable_type()->add_shape(rows);
  tensor.mutable_type()->add_shape(cols);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int64_t k = 0; k < int64_t{rows} * cols; ++k) {
    tensor.mutable_float32_data()->add_values(value(rng));
  }
}

// `values` as a FLOAT32 (or FLOAT64) tensor of `shape` in `tensor`.
inline void fill_values(zyvo::Tensor& tensor, const std::vector<int64_t>& shape,
                        const std::vector<double>& values, bool doubles = false) {
  tensor.mutable_type()->set_dtype(doubles ? zyvo::FLOAT64 : zyvo::FLOAT32);
  for (const int64_t d : shape) tensor.mutable_type()->add_shape(d);
  for (const double v : values) {
    if (doubles) {
      tensor.mutable_float64_data()->add_values(v);
    } else {
      tensor.mutable_float32_data()->add_values(static_cast<float>(v));
    }
  }
}

inline std::vector<double> spread_values(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> values(count);
  for (double& v : values) v = value(rng);
  return values;
}

// `cases` warm-up cases of `repeat` runs each over one row of "text" holding `text`.
inline void add_text_warmup(zyvo::ZYVOModel& model, const std::string& text, int repeat,
                            int cases = 1) {
  add_warmup(model, "text", repeat, cases, [&](zyvo::Tensor& tensor) {
    tensor.mutable_type()->set_dtype(zyvo::STRING);
    tensor.mutable_type()->add_shape(1);
    tensor.mutable_type()->add_shape(1);
    tensor.mutable_string_data()->add_values(text);
  });
}

// A Tokenizer over "text" ([-1, 1] STRING) into "out", with `cases` warm-up cases over one row of
// `text_bytes` bytes of one-letter words ("a a a ...").
inline std::string tokenizer_case_file(size_t text_bytes, int repeat, int cases = 1) {
  zyvo::ZYVOModel model =
      one_node_frame("text", zyvo::STRING, 1, "split", "zyvo.text", "Tokenizer");
  std::string text(text_bytes, ' ');
  for (size_t k = 0; k < text_bytes; k += 2) text[k] = 'a';
  add_text_warmup(model, text, repeat, cases);
  return model.SerializeAsString();
}

// A RegexReplace of `pattern` by the empty string over "text" ([-1, 1] STRING) into "out", with
// a warm-up case of one row of `text_bytes` bytes of 'a'.
inline std::string regex_replace_case_file(const std::string& pattern, size_t text_bytes,
                                           int repeat) {
  zyvo::ZYVOModel model =
      one_node_frame("text", zyvo::STRING, 1, "replace", "zyvo.text", "RegexReplace");
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"pattern", pattern},
                                    std::pair<const char*, std::string>{"replacement", ""}}) {
    auto* attr = model.mutable_nodes(0)->add_attributes();
    attr->set_name(name);
    attr->set_s(value);
  }
  add_text_warmup(model, std::string(text_bytes, 'a'), repeat);
  return model.SerializeAsString();
}

// An application of `function` to `args`.
inline zyvo::Expression apply_of(const std::string& function,
                                 const std::vector<zyvo::Expression>& args) {
  zyvo::Expression e;
  e.mutable_apply()->set_function(function);
  for (const zyvo::Expression& arg : args) *e.mutable_apply()->add_arguments() = arg;
  return e;
}

inline zyvo::Expression ref_of(const std::string& name) {
  zyvo::Expression e;
  e.mutable_ref()->set_value(name);
  return e;
}

// A Derive of "x" ([-1, cols]) into "out" whose expression `expr` the file's functions serve.
inline zyvo::ZYVOModel derive_frame(int cols, const zyvo::Expression& expr) {
  zyvo::ZYVOModel model = one_node_frame("x", zyvo::FLOAT32, cols, "derive", "zyvo.core", "Derive");
  auto* attr = model.mutable_nodes(0)->add_attributes();
  attr->set_name("expr");
  *attr->mutable_expr() = expr;
  return model;
}

// A Derive of "x" whose expression is g<depth>(x) + g<depth>(x), each g<k>(v) = g<k-1>(v) +
// g<k-1>(v) and g0(v) = v: 2^(depth + 2) - 2 user-function calls an evaluation, one evaluation
// per column of a warm-up case of one row of `cols` columns.
inline std::string user_call_case_file(int depth, int cols, int repeat = 1) {
  const std::string top = "g" + std::to_string(depth);
  const zyvo::Expression call = apply_of(top, {ref_of("x")});
  zyvo::ZYVOModel model = derive_frame(cols, apply_of("add", {call, call}));
  for (int k = 0; k <= depth; ++k) {
    auto* function = model.add_functions();
    function->set_name("g" + std::to_string(k));
    function->add_parameters()->set_name("v");
    if (k == 0) {
      *function->mutable_body() = ref_of("v");
      continue;
    }
    const zyvo::Expression inner = apply_of("g" + std::to_string(k - 1), {ref_of("v")});
    *function->mutable_body() = apply_of("add", {inner, inner});
  }
  add_warmup(model, "x", repeat, 1, [&](zyvo::Tensor& t) { fill_numbers(t, 1, cols, 7); });
  return model.SerializeAsString();
}

// x added to itself in a balanced tree of `levels` levels of additions (2^levels - 1 of them).
inline zyvo::Expression additions(int levels) {
  if (levels == 0) return ref_of("x");
  const zyvo::Expression half = additions(levels - 1);
  return apply_of("add", {half, half});
}

// A Derive of "x" over a tree of `levels` levels of additions, with a warm-up case of `rows` rows
// of `cols` columns: one evaluation of the tree per column.
inline std::string wide_derive_case_file(int cols, int levels, int rows = 1, int repeat = 1) {
  zyvo::ZYVOModel model = derive_frame(cols, additions(levels));
  add_warmup(model, "x", repeat, 1, [&](zyvo::Tensor& t) { fill_numbers(t, rows, cols, 11); });
  return model.SerializeAsString();
}

// An SVM node reading "x" into "label" and "out".
inline zyvo::KernelSVM& svm_frame(zyvo::ZYVOModel& model) {
  model.add_outputs()->set_name("label");
  auto* node = model.add_nodes();
  node->set_name("svc");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("label");
  node->add_outputs()->set_name("out");
  node->mutable_svm()->set_task_type(zyvo::MULTICLASS);
  return *node->mutable_svm()->mutable_kernel();
}

// An RBF SVC of `classes` classes with `per_class` support vectors of `features` features each,
// in double precision, with Platt data for every class pair (so that its probabilities are
// pairwise coupled), and a warm-up case of `rows` rows.
inline std::string probability_svc_case_file(int classes, int per_class, int features, int rows,
                                             int repeat) {
  zyvo::ZYVOModel model = case_work_frame("x", zyvo::FLOAT32, features);
  zyvo::KernelSVM& svm = svm_frame(model);
  svm.set_kernel_type(zyvo::KernelSVM::RBF);
  svm.mutable_gamma()->set_double_value(0.5);
  const int64_t vectors = int64_t{classes} * per_class;
  const int64_t pairs = int64_t{classes} * (classes - 1) / 2;
  for (int c = 0; c < classes; ++c) svm.add_n_support(per_class);
  fill_values(*svm.mutable_support_vectors()->mutable_tensor(), {vectors, features},
              spread_values(static_cast<size_t>(vectors * features), 1), true);
  fill_values(*svm.mutable_dual_coefficients()->mutable_tensor(), {classes - 1, vectors},
              spread_values(static_cast<size_t>((classes - 1) * vectors), 2), true);
  fill_values(*svm.mutable_intercept()->mutable_tensor(), {pairs},
              spread_values(static_cast<size_t>(pairs), 3), true);
  fill_values(*svm.mutable_prob_a()->mutable_tensor(), {pairs},
              std::vector<double>(static_cast<size_t>(pairs), -1.5), true);
  fill_values(*svm.mutable_prob_b()->mutable_tensor(), {pairs},
              std::vector<double>(static_cast<size_t>(pairs), 0.1), true);
  add_warmup(model, "x", repeat, 1, [&](zyvo::Tensor& t) { fill_numbers(t, rows, features, 5); });
  return model.SerializeAsString();
}

// A two-class polynomial SVC of `vectors` support vectors of `features` features and degree
// `degree`, with a warm-up case of `rows` rows.
inline std::string polynomial_svc_case_file(int vectors, int features, int degree, int rows,
                                            int repeat) {
  zyvo::ZYVOModel model = case_work_frame("x", zyvo::FLOAT32, features);
  zyvo::KernelSVM& svm = svm_frame(model);
  svm.set_kernel_type(zyvo::KernelSVM::POLY);
  svm.set_degree(degree);
  svm.mutable_gamma()->set_double_value(0.1);
  svm.mutable_coef0()->set_double_value(1.0);
  svm.add_n_support(vectors / 2);
  svm.add_n_support(vectors - vectors / 2);
  fill_values(*svm.mutable_support_vectors()->mutable_tensor(), {vectors, features},
              spread_values(static_cast<size_t>(int64_t{vectors} * features), 1));
  fill_values(*svm.mutable_dual_coefficients()->mutable_tensor(), {1, vectors},
              spread_values(static_cast<size_t>(vectors), 2));
  add_warmup(model, "x", repeat, 1, [&](zyvo::Tensor& t) { fill_numbers(t, rows, features, 5); });
  return model.SerializeAsString();
}

// A network of `layers` logistic layers of `width` units over `width` features, with a warm-up
// case of `rows` rows.
inline std::string logistic_network_case_file(int layers, int width, int rows, int repeat) {
  zyvo::ZYVOModel model = case_work_frame("x", zyvo::FLOAT32, width);
  auto* node = model.add_nodes();
  node->set_name("network");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("out");
  auto* network = node->mutable_neural_network();
  network->set_task_type(zyvo::REGRESSION);
  for (int l = 0; l < layers; ++l) {
    auto* layer = network->add_layers();
    layer->set_activation(zyvo::NeuralNetwork::LOGISTIC);
    fill_values(*layer->mutable_weights()->mutable_tensor(), {width, width},
                spread_values(static_cast<size_t>(width) * width, static_cast<unsigned>(l)));
  }
  add_warmup(model, "x", repeat, 1, [&](zyvo::Tensor& t) { fill_numbers(t, rows, width, 5); });
  return model.SerializeAsString();
}

}  // namespace zyvo::rt::testing
