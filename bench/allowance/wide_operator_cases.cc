// The full-size cases of the wide operators, one load and prediction per process, for
// whole-process timings with farm-bench (bench/README.md, "Wide operators at real sizes"), with
// the server's memory settings (use_server_memory_settings):
//   wide_operator_cases powers COLS ROWS THREADS         scikit-learn's degree-2 powers_ over COLS
//   columns,
//                                               listed as a sparse entry, for ROWS rows
//   wide_operator_cases polynomial COLS ROWS THREADS     the same terms written by degree, over an
//   input
//                                               declared COLS wide
//   wide_operator_cases one-hot CATEGORIES ROWS THREADS  a text one-hot over CATEGORIES categories
//   wide_operator_cases kernel-pca SAMPLES CALLS BUDGET  a KernelPCA of SAMPLES fit samples of 2
//   features and
//                                               as many components, its dual coefficients one cell
//                                               a row, stored sparse; CALLS one-row predictions at
//                                               once on 4 threads under a process budget of
//                                               BUDGET MB (0: none)
// Prints the file's size, then "answered" (exit 0) or the refusal (exit 2).
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/server_memory.h"
#include "runtime/core/working_memory.h"
#include "tests/support/sparse_models.h"

namespace {

zyvo::Node* frame(zyvo::ZYVOModel& model, zyvo::DataType input_type, int input_cols) {
  auto* in = model.add_inputs();
  in->set_name("x");
  in->mutable_type()->set_dtype(input_type);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(input_cols);
  auto* out = model.add_outputs();
  out->set_name("y");
  out->mutable_type()->add_shape(-1);
  out->mutable_type()->add_shape(-1);
  auto* node = model.add_nodes();
  node->set_name("n");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  return node;
}

// Degree 2 by degree over an input declared `cols` wide.
std::string polynomial(int cols) {
  zyvo::ZYVOModel model;
  zyvo::Node* node = frame(model, zyvo::FLOAT32, cols);
  node->set_domain("zyvo.feature");
  node->set_op("PolynomialFeatures");
  return model.SerializeAsString();
}

std::string one_hot(int categories) {
  zyvo::ZYVOModel model;
  zyvo::Node* node = frame(model, zyvo::STRING, 1);
  node->set_domain("zyvo.feature");
  node->set_op("OneHotEncoder");
  auto* table = zyvo::rt::testing::add_referenced_entry(model, node, "categories")->mutable_dense();
  table->mutable_type()->set_dtype(zyvo::STRING);
  table->mutable_type()->add_shape(categories);
  for (int k = 0; k < categories; ++k)
    table->mutable_string_data()->add_values("c" + std::to_string(k));
  return model.SerializeAsString();
}

zyvo::rt::Tensor numbers(int rows, int cols) {
  std::vector<float> values(static_cast<size_t>(rows) * cols);
  for (size_t k = 0; k < values.size(); ++k) {
    values[k] = static_cast<float>(k * 37 % 101) * 0.02f - 1.0f;
  }
  return zyvo::rt::Tensor::from_floats(rows, cols, std::move(values));
}

zyvo::rt::Tensor texts(int rows, int categories) {
  std::vector<std::string> values(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r)
    values[static_cast<size_t>(r)] = "c" + std::to_string(r % categories);
  return zyvo::rt::Tensor::from_strings(rows, 1, std::move(values));
}

int answer(const zyvo::rt::Status& status) {
  if (!status.ok()) {
    std::cout << "refused: " << status.message() << "\n";
    return 2;
  }
  std::cout << "answered\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: wide_operator_cases powers|polynomial|one-hot|kernel-pca A B C (see the "
                 "header)\n";
    return 1;
  }
  zyvo::rt::impl::use_server_memory_settings();
  const std::string what = argv[1];
  const int a = std::atoi(argv[2]);
  const int b = std::atoi(argv[3]);
  const int c = std::atoi(argv[4]);
  std::string bytes;
  zyvo::rt::TensorMap inputs;
  int threads = c;
  int calls = 1;
  if (what == "powers" || what == "polynomial") {
    bytes =
        what == "powers" ? zyvo::rt::testing::scikit_learn_sparse_powers_model(a) : polynomial(a);
    inputs["x"] = numbers(b, a);
  } else if (what == "one-hot") {
    bytes = one_hot(a);
    inputs["x"] = texts(b, a);
  } else if (what == "kernel-pca") {
    bytes = zyvo::rt::testing::kernel_pca_model(a, a, 64, false, true);
    inputs["x"] = numbers(1, 2);
    threads = 4;
    calls = b;
    zyvo::rt::impl::MemoryBudget::process().set_limit(uint64_t{static_cast<uint64_t>(c)} << 20);
  } else {
    std::cerr << "unknown case " << what << "\n";
    return 1;
  }
  std::cout << "file " << bytes.size() << " bytes\n";
  zyvo::rt::LoadOptions options;
  options.n_threads = threads;
  options.run_verification = false;
  options.run_warmup = false;
  auto model = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  if (!model.ok()) return answer(model.status());
  std::vector<zyvo::rt::Status> verdicts(static_cast<size_t>(calls));
  std::vector<std::thread> callers;
  for (int k = 0; k < calls; ++k) {
    callers.emplace_back(
        [&, k] { verdicts[static_cast<size_t>(k)] = model.value()->predict(inputs, {}).status(); });
  }
  for (std::thread& t : callers) t.join();
  for (const zyvo::rt::Status& verdict : verdicts) {
    if (!verdict.ok()) return answer(verdict);
  }
  return answer(zyvo::rt::Status());
}
