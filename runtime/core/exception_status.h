// Turns the exception in flight into a failed Status, for the public API's catch-all handlers
// (Model::load, Model::predict, Session::run and friends). Stateless; safe from any thread.
#pragma once

#include "runtime/core/status.h"

namespace zyvo::rt::impl {

// Call only inside a catch handler. A std::exception becomes RUNTIME_ERROR with its what() text,
// anything else RUNTIME_ERROR with "unknown error". Never throws the exception it inspects.
Status status_from_current_exception();

}  // namespace zyvo::rt::impl
