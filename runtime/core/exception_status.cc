#include "runtime/core/exception_status.h"

#include <exception>
#include <string>

namespace zyvo::rt::impl {

Status status_from_current_exception(std::string_view context) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return Status(ErrorCode::RUNTIME_ERROR, std::string(context) + e.what());
    } catch (...) {
      return Status(ErrorCode::RUNTIME_ERROR, std::string(context) + "unknown error");
    }
  } catch (...) {  // the message itself could not be allocated
    return Status::out_of_memory();
  }
}

}  // namespace zyvo::rt::impl
