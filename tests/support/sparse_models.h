// Models built in code whose parameters are a sparse tensor entry or the same matrix written
// dense, for the tests and benchmarks that hold a sparse model to its dense twin. Plain
// functions, no state.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"

namespace zyvo::rt::testing {

// The FLOAT32 input "x" of any width, the output "y" of `output_width` columns, and one node that
// reads the one and writes the other, returned for the caller to fill.
inline zyvo::Node* add_sparse_model_frame(zyvo::ZYVOModel& model, int output_width) {
  auto* in = model.add_inputs();
  in->set_name("x");
  in->mutable_type()->set_dtype(zyvo::FLOAT32);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(-1);
  auto* out = model.add_outputs();
  out->set_name("y");
  out->mutable_type()->add_shape(-1);
  out->mutable_type()->add_shape(output_width);
  auto* node = model.add_nodes();
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  return node;
}

// An attribute `name` of `node` naming the tensor entry `name`, whose entry is returned for the
// caller to fill.
inline zyvo::TensorEntry* add_referenced_entry(zyvo::ZYVOModel& model, zyvo::Node* node,
                                               const std::string& name) {
  auto* attribute = node->add_attributes();
  attribute->set_name(name);
  attribute->mutable_tensor_ref()->set_id(name);
  auto* entry = model.add_tensor_entries();
  entry->set_id(name);
  return entry;
}

// A SparsePCA node "project" from the FLOAT32 input "x" of `cols` columns to the output "y" of
// `rows` columns, its "components" attribute a reference to the rows x cols entry "components":
// per_row cells a row, spread evenly, values in quarters, stored sparse or dense.
inline std::string sparse_pca_model(int rows, int cols, int per_row, bool sparse) {
  zyvo::ZYVOModel model;
  auto* node = add_sparse_model_frame(model, rows);
  node->set_name("project");
  node->set_domain("zyvo.feature");
  node->set_op("SparsePCA");
  auto* attribute = node->add_attributes();
  attribute->set_name("components");
  attribute->mutable_tensor_ref()->set_id("components");
  auto* entry = model.add_tensor_entries();
  entry->set_id("components");
  const int spacing = cols / per_row;
  auto value = [](int r, int t) { return static_cast<float>((r + t) % 9 - 4) * 0.25f; };
  if (sparse) {
    auto* tensor = entry->mutable_sparse();
    tensor->set_name("components");
    tensor->mutable_type()->add_shape(rows);
    tensor->mutable_type()->add_shape(cols);
    auto* csr = tensor->mutable_csr();
    csr->add_indptr(0);
    for (int r = 0; r < rows; ++r) {
      for (int t = 0; t < per_row; ++t) {
        csr->add_indices(t * spacing + r % spacing);
        csr->mutable_float32_data()->add_values(value(r, t));
      }
      csr->add_indptr((r + 1) * per_row);
    }
  } else {
    auto* tensor = entry->mutable_dense();
    tensor->set_name("components");
    tensor->mutable_type()->add_shape(rows);
    tensor->mutable_type()->add_shape(cols);
    std::vector<float> cells(static_cast<size_t>(rows) * cols, 0.0f);
    for (int r = 0; r < rows; ++r) {
      for (int t = 0; t < per_row; ++t)
        cells[static_cast<size_t>(r) * cols + t * spacing + r % spacing] = value(r, t);
    }
    *tensor->mutable_float32_data()->mutable_values() = {cells.begin(), cells.end()};
  }
  return model.SerializeAsString();
}

inline constexpr int kLinearCaseFeatures = 50000;

// A linear regression "model" over 50,000 features whose verification input, `case_rows` rows of
// 50 cells (case_rows at most 1,000), is stored sparse or dense under the model input's name "x";
// the expected outputs are the sums, exact in single precision.
inline std::string linear_with_sparse_case(int case_rows, bool sparse) {
  constexpr int kFeatures = kLinearCaseFeatures;
  constexpr int kCells = 50;
  auto coefficient = [](int j) { return ((j % 7) - 3) * 0.125; };
  auto cell = [](int r, int t) { return static_cast<float>((r + 3 * t) % 5 + 1); };
  auto column = [](int r, int t) { return t * (kFeatures / kCells) + r; };
  zyvo::ZYVOModel model;
  auto* node = add_sparse_model_frame(model, 1);
  node->set_name("model");
  auto* coefficients = node->mutable_linear()->mutable_coefficients()->mutable_tensor();
  coefficients->mutable_type()->set_dtype(zyvo::FLOAT64);
  coefficients->mutable_type()->add_shape(kFeatures);
  for (int j = 0; j < kFeatures; ++j)
    coefficients->mutable_float64_data()->add_values(coefficient(j));
  auto* in = model.add_tensor_entries();
  in->set_id("in");
  if (sparse) {
    auto* tensor = in->mutable_sparse();
    tensor->set_name("x");
    tensor->mutable_type()->add_shape(case_rows);
    tensor->mutable_type()->add_shape(kFeatures);
    auto* csr = tensor->mutable_csr();
    csr->add_indptr(0);
    for (int r = 0; r < case_rows; ++r) {
      for (int t = 0; t < kCells; ++t) {
        csr->add_indices(column(r, t));
        csr->mutable_float32_data()->add_values(cell(r, t));
      }
      csr->add_indptr((r + 1) * kCells);
    }
  } else {
    auto* tensor = in->mutable_dense();
    tensor->set_name("x");
    tensor->mutable_type()->add_shape(case_rows);
    tensor->mutable_type()->add_shape(kFeatures);
    auto* cells = tensor->mutable_float32_data()->mutable_values();
    cells->Resize(case_rows * kFeatures, 0.0f);
    for (int r = 0; r < case_rows; ++r) {
      for (int t = 0; t < kCells; ++t) cells->Set(r * kFeatures + column(r, t), cell(r, t));
    }
  }
  auto* want = model.add_tensor_entries();
  want->set_id("want");
  auto* expected = want->mutable_dense();
  expected->set_name("y");
  expected->mutable_type()->add_shape(case_rows);
  expected->mutable_type()->add_shape(1);
  for (int r = 0; r < case_rows; ++r) {
    double sum = 0.0;
    for (int t = 0; t < kCells; ++t) sum += cell(r, t) * coefficient(column(r, t));
    expected->mutable_float32_data()->add_values(static_cast<float>(sum));
  }
  auto* check = model.mutable_verification()->add_cases();
  check->add_inputs()->set_id("in");
  check->add_expected_outputs()->set_id("want");
  return model.SerializeAsString();
}

// scikit-learn's degree-2 powers_ over `cols` columns (the bias, each column, then each pair
// i <= j in order) as the "powers" of a PolynomialFeatures node "p", stored sparse (FLOAT32 cells
// for the exponents that are not 0): 2.6 MB over 600 columns, whose dense form takes 434 MB.
inline std::string scikit_learn_sparse_powers_model(int cols) {
  zyvo::ZYVOModel model;
  auto* node = add_sparse_model_frame(model, -1);
  node->set_name("p");
  node->set_domain("zyvo.feature");
  node->set_op("PolynomialFeatures");
  auto* sparse = add_referenced_entry(model, node, "powers")->mutable_sparse();
  sparse->set_name("powers");
  sparse->mutable_type()->set_dtype(zyvo::FLOAT32);
  sparse->mutable_type()->add_shape(1 + cols + int64_t{cols} * (cols + 1) / 2);
  sparse->mutable_type()->add_shape(cols);
  auto* csr = sparse->mutable_csr();
  csr->add_indptr(0);
  const auto cell = [&](int j, float e) {
    csr->add_indices(j);
    csr->mutable_float32_data()->add_values(e);
  };
  const auto end_term = [&] { csr->add_indptr(csr->indices_size()); };
  end_term();
  for (int i = 0; i < cols; ++i) {
    cell(i, 1.0f);
    end_term();
  }
  for (int i = 0; i < cols; ++i) {
    for (int j = i; j < cols; ++j) {
      cell(i, j == i ? 2.0f : 1.0f);
      if (j != i) cell(j, 1.0f);
      end_term();
    }
  }
  return model.SerializeAsString();
}

// A KernelPCA node "k" from "x" (2 columns) to "y": `samples` fit samples on a spiral, centred
// when `centred`, and `components` rows of dual coefficients of which the first `coded` hold
// three cells each, stored sparse or dense. 7,900 samples, 64 coded, not centred: a 72 KB file
// whose coefficients take 250 MB dense.
inline std::string kernel_pca_model(int samples, int components, int coded, bool centred,
                                    bool sparse) {
  zyvo::ZYVOModel model;
  auto* node = add_sparse_model_frame(model, components);
  model.mutable_inputs(0)->mutable_type()->set_shape(1, 2);
  node->set_name("k");
  node->set_domain("zyvo.feature");
  node->set_op("KernelPCA");
  const auto reference = [&](const std::string& name) {
    return add_referenced_entry(model, node, name);
  };
  const auto dense = [](zyvo::TensorEntry* entry, int rows, int cols, auto value) {
    auto* tensor = entry->mutable_dense();
    tensor->set_name(entry->id());
    tensor->mutable_type()->set_dtype(zyvo::FLOAT32);
    tensor->mutable_type()->add_shape(rows);
    tensor->mutable_type()->add_shape(cols);
    for (int64_t k = 0; k < int64_t{rows} * cols; ++k) {
      tensor->mutable_float32_data()->add_values(value(k));
    }
  };
  auto* gamma = node->add_attributes();
  gamma->set_name("gamma");
  gamma->set_f32(0.5f);
  dense(reference("fit_samples"), samples, 2, [](int64_t k) {
    const float t = static_cast<float>(k / 2) * 0.01f;
    return k % 2 == 0 ? t * std::cos(t) : t * std::sin(t);
  });
  if (centred) {
    dense(reference("kernel_center_row_mean"), 1, samples,
          [](int64_t k) { return static_cast<float>(k % 7) * 0.01f; });
    dense(reference("kernel_center_all_mean"), 1, 1, [](int64_t) { return 0.125f; });
  }
  // Coefficient (k, s) for s = k, 3k + 1 and 5k + 2 (mod samples), in the coded rows.
  const auto cell = [samples](int k, int t) { return (k * (2 * t + 1) + t) % samples; };
  const auto coefficient = [](int k, int t) { return static_cast<float>((k + t) % 9 - 4) * 0.25f; };
  zyvo::TensorEntry* dual = reference("dual_components");
  if (!sparse) {
    dense(dual, components, samples, [&](int64_t index) {
      const int k = static_cast<int>(index / samples);
      const int s = static_cast<int>(index % samples);
      float v = 0.0f;
      for (int t = 0; t < 3 && k < coded; ++t) v = cell(k, t) == s ? coefficient(k, t) : v;
      return v;
    });
    return model.SerializeAsString();
  }
  auto* tensor = dual->mutable_sparse();
  tensor->set_name("dual_components");
  tensor->mutable_type()->set_dtype(zyvo::FLOAT32);
  tensor->mutable_type()->add_shape(components);
  tensor->mutable_type()->add_shape(samples);
  auto* csr = tensor->mutable_csr();
  csr->add_indptr(0);
  for (int k = 0; k < components; ++k) {
    // A column met twice keeps its last coefficient, as the dense form's loop does.
    std::map<int, float> cells;
    for (int t = 0; t < 3 && k < coded; ++t) cells[cell(k, t)] = coefficient(k, t);
    for (const auto& [column, value] : cells) {
      csr->add_indices(column);
      csr->mutable_float32_data()->add_values(value);
    }
    csr->add_indptr(csr->indices_size());
  }
  return model.SerializeAsString();
}

}  // namespace zyvo::rt::testing
