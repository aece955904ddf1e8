#include "runtime/core/status.h"

namespace zyvo::rt {
namespace {

// The payload of Status::out_of_memory(): built before main without allocating (an empty string),
// and never destroyed, so that a status still held while the process exits stays readable. Not
// `constinit`: clang cannot evaluate libstdc++'s string constructor at compile time.
union SharedPayload {
  Status::Payload payload;
  ~SharedPayload() {}
};
SharedPayload out_of_memory_payload{{ErrorCode::RUNTIME_ERROR, std::string()}};

// A payload for a copy of the status holding `payload`: the shared one is shared, not copied.
Status::Payload* copy_of(Status::Payload* payload) {
  if (payload == nullptr || payload == &out_of_memory_payload.payload) return payload;
  return new Status::Payload(*payload);
}

}  // namespace

void Status::FreePayload::operator()(Payload* payload) const noexcept {
  if (payload != &out_of_memory_payload.payload) delete payload;
}

Status::Status(ErrorCode code, std::string_view message)
    : payload_(new Payload{code, std::string(message)}) {}

Status::Status(const Status& other) : payload_(copy_of(other.payload_.get())) {}

Status& Status::operator=(const Status& other) {
  if (this != &other) payload_.reset(copy_of(other.payload_.get()));
  return *this;
}

Status Status::out_of_memory() noexcept { return Status(&out_of_memory_payload.payload); }

const std::string& Status::message() const {
  static const std::string kEmpty;
  return payload_ ? payload_->message : kEmpty;
}

}  // namespace zyvo::rt
