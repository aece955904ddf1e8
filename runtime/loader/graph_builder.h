// Graph construction: one parsed model message (zyvo::ZYVOModel) becomes a graph executor with
// its constants, user functions and nodes, plus the public input and output specifications.
// Called once per load by build_graph_executor, on the loading thread.
#pragma once

#include "proto/zyvo.pb.h"
#include "runtime/graph/model_base.h"

namespace zyvo::rt::impl {

// The returned model is always a GraphExecutor without a pool. Nothing built refers to `model`
// afterwards. Fills the operator registry on the first call of the process. Throws on failure
// (std::runtime_error with a message naming what the file got wrong); nothing is kept then.
LoadedModel build_from_proto(const zyvo::ZYVOModel& model);

}  // namespace zyvo::rt::impl
