/*
 * Carries failures between Status and exceptions in both directions: throw_status() raises one,
 * status_from_current_exception() turns the one in flight back into a Status, and
 * is_out_of_memory() recognises a failed allocation in the result.
 */
#include "runtime/core/exception_status.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace zyvo::rt::impl {

Status status_from_current_exception(std::string_view context) noexcept {
  try {
    try {
      // Rethrown to learn its type. StatusError derives from std::exception, so its handler has to
      // come first or its code would be lost.
      throw;
    } catch (const StatusError& e) {
      return Status(e.code(), std::string(context) + e.what());
    } catch (const std::exception& e) {
      return Status(ErrorCode::RUNTIME_ERROR, std::string(context) + e.what());
    } catch (...) {
      return Status(ErrorCode::RUNTIME_ERROR, std::string(context) + "unknown error");
    }
  } catch (...) {  // the message itself could not be allocated
    return Status::out_of_memory();
  }
}

void throw_status(const Status& status) {
  if (status.code() == ErrorCode::REQUEST_TOO_LARGE || status.code() == ErrorCode::UNAVAILABLE) {
    throw StatusError(status.code(), status.message());
  }
  throw std::runtime_error(status.message());
}

bool is_out_of_memory(const Status& status) noexcept {
  if (status.ok() || status.code() != ErrorCode::RUNTIME_ERROR) return false;
  const std::string& message = status.message();
  // Every copy of Status::out_of_memory() shares its one message object.
  if (&message == &Status::out_of_memory().message()) return true;
  // The what() text comes after any context, so comparing endings works with or without one.
  const std::string_view text = message;
  return text.ends_with(std::bad_alloc().what()) ||
         text.ends_with(std::bad_array_new_length().what());
}

}  // namespace zyvo::rt::impl
