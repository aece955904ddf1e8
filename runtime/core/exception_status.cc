#include "runtime/core/exception_status.h"

#include <exception>

namespace zyvo::rt::impl {

Status status_from_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Status(ErrorCode::RUNTIME_ERROR, e.what());
  } catch (...) {
    return Status(ErrorCode::RUNTIME_ERROR, "unknown error");
  }
}

}  // namespace zyvo::rt::impl
