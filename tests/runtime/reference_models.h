// Test helper: the reference models the generators under tests/reference/ fit, as the build encodes
// them into ${ZYVO_FIXTURE_DIR}/reference/, and their tables' inputs as tensors. Used by the
// reference tests; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/tensor.h"
#include "runtime/reference_tables.h"
#include "support/fixture_models.h"

namespace zyvo_reference {

// The model <name>.zyvo loaded on one thread, or null after a test failure naming it and the
// loader's message.
inline std::unique_ptr<zyvo::rt::Model> load_reference_model(const std::string& name) {
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;
  return zyvo::rt::testing::load_fixture_model("reference/" + name, options);
}

// Rows [first_row, first_row + rows) of the table's x columns as a FLOAT32 input (the generators
// write float32 values).
inline zyvo::rt::Tensor inputs_of(const ReferenceTable& table, int first_row, int rows) {
  const std::vector<size_t> x = table.block("x");
  zyvo::rt::Tensor t =
      zyvo::rt::Tensor::dense(zyvo::rt::DataType::FLOAT32, rows, static_cast<int>(x.size()));
  auto* p = static_cast<float*>(t.mutable_data());
  for (int r = 0; r < rows; ++r) {
    for (size_t j = 0; j < x.size(); ++j)
      p[r * x.size() + j] = static_cast<float>(table.rows[first_row + r][x[j]]);
  }
  return t;
}

}  // namespace zyvo_reference
