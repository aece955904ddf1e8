// Model loading: a model file, or a buffer holding one, becomes a LoadedModel with its pool
// attached and its verification and warm-up cases run. Called by Model::load. A load runs on the
// calling thread and shares nothing with other loads but the process-wide operator registry.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/core/model_types.h"
#include "runtime/graph/model_base.h"

namespace zyvo::rt::impl {

// Largest model the parser accepts (its length is a 32-bit signed count).
inline constexpr size_t kMaxModelBytes = 2147483647;

// Reads the whole file and loads it. Throws std::runtime_error "zyvo: cannot open model file:
// <path>", "zyvo: failed to read model file: <path>", or what load_from_bytes throws.
LoadedModel load_from_file(const std::string& path, const LoadOptions& options);

// build_graph_executor on the same arguments. The buffer is only read during the call.
LoadedModel load_from_bytes(const void* data, size_t size, const LoadOptions& options);

// Parses the buffer ("zyvo: failed to parse protobuf model" when it does not parse; a buffer above
// kMaxModelBytes is refused unread), builds the executor, attaches a pool when the resolved
// thread count (0: the hardware concurrency) is above 1, then runs the verification cases (when
// run_verification is set) and the warm-up cases (when run_warmup is set). Every failure is an
// exception; nothing built is kept.
LoadedModel build_graph_executor(const void* data, size_t size, const LoadOptions& options);

}  // namespace zyvo::rt::impl
