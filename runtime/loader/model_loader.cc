#include "runtime/loader/model_loader.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/graph/thread_pool.h"
#include "runtime/loader/case_entries.h"
#include "runtime/loader/graph_builder.h"
#include "runtime/loader/load_limits.h"
#include "runtime/loader/load_pool.h"
#include "runtime/loader/load_work.h"
#include "runtime/loader/verification.h"

namespace zyvo::rt::impl {

namespace {

std::runtime_error too_large(uint64_t size, const std::string& where) {
  return std::runtime_error("zyvo: model " + where + "of " + std::to_string(size) +
                            " bytes exceeds the limit of " + std::to_string(kMaxModelBytes) +
                            " bytes");
}

// The model's workers, or null for a model that runs on its callers' threads alone.
std::unique_ptr<ThreadPool> make_pool(const LoadOptions& options) {
  int threads = options.n_threads;
  if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 1) return nullptr;
  return std::make_unique<ThreadPool>(threads);
}

void attach_pool(GraphExecutor& executor, std::unique_ptr<ThreadPool> pool,
                 const LoadOptions& options) {
  if (!pool) return;
  executor.pool = std::move(pool);
  executor.min_rows_per_worker = std::max(options.min_rows_per_worker, 1);
  for (const auto& node : executor.nodes) node->set_thread_pool(executor.pool.get());
}

}  // namespace

LoadedModel load_from_file(const std::string& path, const LoadOptions& options) {
  std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("zyvo: cannot open model file: " + path);
  const std::streamoff length = file.tellg();
  file.seekg(0);
  // Something that opens but cannot be read (a directory) reports a bogus length: try one byte.
  if (length < 0 || !file || (length > 0 && file.peek() == std::ifstream::traits_type::eof())) {
    throw std::runtime_error("zyvo: failed to read model file: " + path);
  }
  // Refused before it is read: such a file is no model, and reading it would cost its size.
  if (static_cast<uint64_t>(length) > kMaxModelBytes) {
    throw too_large(static_cast<uint64_t>(length), "file " + path + " ");
  }
  std::vector<char> buffer(static_cast<size_t>(length));
  file.read(buffer.data(), length);
  if (!file) throw std::runtime_error("zyvo: failed to read model file: " + path);
  return load_from_bytes(buffer.data(), buffer.size(), options);
}

LoadedModel load_from_bytes(const void* data, size_t size, const LoadOptions& options) {
  return build_graph_executor(data, size, options);
}

LoadedModel build_graph_executor(const void* data, size_t size, const LoadOptions& options) {
  if (size > kMaxModelBytes) throw too_large(size, "buffer ");

  auto message = std::make_unique<zyvo::ZYVOModel>();
  if (!message->ParseFromArray(data, static_cast<int>(size))) {
    throw std::runtime_error("zyvo: failed to parse protobuf model");
  }
  const uint64_t work_bytes = load_work_bytes(*message);
  const LoadLimits limits(size, work_bytes);

  // Made first, so that load-time tables are computed on the model's own workers.
  std::unique_ptr<ThreadPool> pool = make_pool(options);
  LoadedModel loaded;
  {
    const LoadPool load_pool(pool.get());
    loaded = build_from_proto(*message);
  }
  // build_from_proto always makes a GraphExecutor.
  auto& executor = static_cast<GraphExecutor&>(*loaded.model);
  attach_pool(executor, std::move(pool), options);

  const bool verify = options.run_verification && message->has_verification();
  const bool warm_up = options.run_warmup && message->has_warmup();
  if (verify || warm_up) {
    // The cases' tensors live only while the cases run.
    const CaseEntryMap entries = build_case_entries(*message, verify, warm_up);
    const CaseWork work(work_bytes, executor);
    if (verify) {
      run_verification(message->verification(), executor, entries, loaded.outputs, work);
    }
    if (warm_up) run_warmup(message->warmup(), executor, entries, loaded.outputs, work);
  }
  return loaded;
}

}  // namespace zyvo::rt::impl
