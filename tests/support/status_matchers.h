// gMock matchers for zyvo::rt::Status and StatusOr<T>: StatusIs(code, message) matches a failure
// with exactly that code and message. Used by the tests; stateless.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "runtime/core/status.h"

namespace zyvo::rt::testing {

namespace status_detail {

inline const char* code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::PATH_NOT_FOUND:
      return "PATH_NOT_FOUND";
    case ErrorCode::RUNTIME_ERROR:
      return "RUNTIME_ERROR";
    case ErrorCode::OUTPUT_NOT_FOUND:
      return "OUTPUT_NOT_FOUND";
    case ErrorCode::UNKNOWN_OPERATION:
      return "UNKNOWN_OPERATION";
    case ErrorCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case ErrorCode::REQUEST_TOO_LARGE:
      return "REQUEST_TOO_LARGE";
    case ErrorCode::UNAVAILABLE:
      return "UNAVAILABLE";
  }
  return "an unknown code";
}

inline Status status_of(const Status& status) { return status; }
template <typename T>
Status status_of(const StatusOr<T>& result) {
  return result.status();
}

}  // namespace status_detail

// Matches a failed Status or StatusOr whose code is `code` and whose message equals `message`.
MATCHER_P2(StatusIs, code, message,
           std::string(negation ? "is not" : "is") + " a failure " +
               status_detail::code_name(code) + " with message \"" + std::string(message) + "\"") {
  const Status status = status_detail::status_of(arg);
  if (status.ok()) {
    *result_listener << "which is OK";
    return false;
  }
  *result_listener << "which is " << status_detail::code_name(status.code()) << " with message \""
                   << status.message() << "\"";
  return status.code() == code && status.message() == std::string(message);
}

}  // namespace zyvo::rt::testing
