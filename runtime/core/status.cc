#include "runtime/core/status.h"

namespace zyvo::rt {

Status::Status(ErrorCode code, std::string_view message)
    : payload_(std::make_unique<Payload>(Payload{code, std::string(message)})) {}

Status::Status(const Status& other)
    : payload_(other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr) {}

Status& Status::operator=(const Status& other) {
  if (this != &other)
    payload_ = other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr;
  return *this;
}

const std::string& Status::message() const {
  static const std::string kEmpty;
  return payload_ ? payload_->message : kEmpty;
}

}  // namespace zyvo::rt
