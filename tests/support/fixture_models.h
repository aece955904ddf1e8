// The model fixtures the build encodes from tests/fixtures/<area>/<name>.pbtxt into
// ${ZYVO_FIXTURE_DIR}/<area>/<name>.zyvo, loaded through the public model API. Used by the
// model-level tests; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "runtime/api/model.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/graph/model_base.h"
#include "runtime/loader/model_loader.h"

namespace zyvo::rt::testing {

// The encoded file of fixture "<area>/<name>".
inline std::string fixture_path(const std::string& fixture) {
  return std::string(ZYVO_FIXTURE_DIR) + "/" + fixture + ".zyvo";
}

// Fixture "<area>/<name>" loaded with `options`, or null after a test failure naming it and the
// loader's message.
inline std::unique_ptr<Model> load_fixture_model(const std::string& fixture,
                                                 const LoadOptions& options) {
  auto loaded = Model::load(fixture_path(fixture), options);
  EXPECT_TRUE(loaded.ok()) << fixture << ": " << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// A model file's bytes loaded on `threads` threads, split at any row count, with no verification
// or warm-up case run; null when the loader refuses the file.
// `block_rows` above 0 caps the model's row blocks at that many rows, so that a test's small
// requests run in several blocks.
inline std::shared_ptr<Model> load_without_cases(const std::string& bytes, int threads,
                                                 int block_rows = 0) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  options.run_verification = false;
  options.run_warmup = false;
  if (block_rows <= 0) {
    auto loaded = Model::load(bytes.data(), bytes.size(), options);
    return loaded.ok() ? std::shared_ptr<Model>(std::move(loaded).value()) : nullptr;
  }
  impl::LoadedModel loaded;
  try {
    loaded = impl::load_from_bytes(bytes.data(), bytes.size(), options);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (auto* executor = dynamic_cast<impl::GraphExecutor*>(loaded.model.get())) {
    executor->max_block_rows = block_rows;
  }
  return Model::adopt(std::move(loaded));
}

}  // namespace zyvo::rt::testing
