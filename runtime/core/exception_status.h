// Turns the exception in flight into a failed Status, for every catch handler that reports a
// failure as a Status or as a client's error answer (Model::load, Model::predict, Session::run,
// the model registry, the server's prediction paths, batcher and front ends), and tells a failed
// allocation from other failures.
// Stateless; safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/core/status.h"

namespace zyvo::rt::impl {

// A failure that keeps its code on the way out of a prediction (the working-memory allowance,
// the server's budget): status_from_current_exception gives back that code with the message.
class StatusError : public std::runtime_error {
 public:
  StatusError(ErrorCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// Throws a failed `status` from a node or operator: a StatusError where the code says whose the
// failure is (REQUEST_TOO_LARGE, UNAVAILABLE), else a std::runtime_error with its message.
[[noreturn]] void throw_status(const Status& status);

// Call only inside a catch handler. A StatusError keeps its code; any other std::exception becomes
// RUNTIME_ERROR with `context`
// followed by its what() text, anything else RUNTIME_ERROR with `context` followed by
// "unknown error". Never throws: when the message cannot be built for want of memory, the result
// is Status::out_of_memory(), so callers that must not throw (the batcher's worker) can use it.
Status status_from_current_exception(std::string_view context = {}) noexcept;

// Whether `status` reports a failed allocation: Status::out_of_memory() or a copy of it, or what
// status_from_current_exception made of a std::bad_alloc (with or without a context). Such a
// failure says nothing about the input being worked on.
bool is_out_of_memory(const Status& status) noexcept;

}  // namespace zyvo::rt::impl
