// Turns the exception in flight into a failed Status, for every catch-all handler that reports a
// failure as a Status (Model::load, Model::predict, Session::run, the server's prediction paths).
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "runtime/core/status.h"

namespace zyvo::rt::impl {

// Call only inside a catch handler. A std::exception becomes RUNTIME_ERROR with `context`
// followed by its what() text, anything else RUNTIME_ERROR with `context` followed by
// "unknown error". Never throws the exception it inspects.
Status status_from_current_exception(std::string_view context = {});

}  // namespace zyvo::rt::impl
