// Turns the exception in flight into a failed Status, for every catch handler that reports a
// failure as a Status or as a client's error answer (Model::load, Model::predict, Session::run,
// the model registry, the server's prediction paths, batcher and front ends).
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "runtime/core/status.h"

namespace zyvo::rt::impl {

// Call only inside a catch handler. A std::exception becomes RUNTIME_ERROR with `context`
// followed by its what() text, anything else RUNTIME_ERROR with `context` followed by
// "unknown error". Never throws: when the message cannot be built for want of memory, the result
// is Status::out_of_memory(), so callers that must not throw (the batcher's worker) can use it.
Status status_from_current_exception(std::string_view context = {}) noexcept;

}  // namespace zyvo::rt::impl
