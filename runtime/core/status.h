// Status, ErrorCode and StatusOr: how every fallible call of the public runtime API, every graph
// node and every request decoder reports failure. An OK status is a null pointer and costs nothing.
// A Status is owned by one thread at a time; message() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zyvo::rt {

enum class ErrorCode : uint8_t {
  PATH_NOT_FOUND = 1,
  RUNTIME_ERROR = 4,
  OUTPUT_NOT_FOUND = 12,
  UNKNOWN_OPERATION = 13,
  INVALID_ARGUMENT = 14,
  // The request asks for more than it may take (its working-memory allowance, a size that grows
  // with what it brings): the request's fault, answered 400 / INVALID_ARGUMENT by the server.
  REQUEST_TOO_LARGE = 15,
  // The server's working-memory budget is taken by the requests in flight: the same request may
  // succeed later; answered 503 / UNAVAILABLE.
  UNAVAILABLE = 16,
};

// [[nodiscard]]: a status that nobody reads is a failure nobody sees.
class [[nodiscard]] Status {
 public:
  struct Payload {
    ErrorCode code;
    std::string message;
  };

  Status() = default;
  Status(ErrorCode code, std::string_view message);
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&& other) noexcept = default;
  Status& operator=(Status&& other) noexcept = default;
  ~Status() = default;

  bool ok() const { return payload_ == nullptr; }
  // The failure's message; for an OK status a process-wide empty string.
  const std::string& message() const;
  // The failure's code; callers test ok() first (an OK status answers RUNTIME_ERROR).
  ErrorCode code() const { return payload_ ? payload_->code : ErrorCode::RUNTIME_ERROR; }

  // RUNTIME_ERROR with an empty message, made without allocating: how a failure is reported when
  // building its own status ran out of memory. Its copies allocate nothing either.
  static Status out_of_memory() noexcept;

 private:
  // Frees a payload, except the process-wide one of out_of_memory().
  struct FreePayload {
    void operator()(Payload* payload) const noexcept;
  };

  explicit Status(Payload* payload) noexcept : payload_(payload) {}

  std::unique_ptr<Payload, FreePayload> payload_;
};

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value)
      : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  StatusOr(Status status) : data_(std::in_place_index<1>, std::move(status)) {}  // NOLINT
  StatusOr(ErrorCode code, std::string_view message)
      : data_(std::in_place_index<1>, Status(code, message)) {}

  bool ok() const { return data_.index() == 0; }

  // Throws std::bad_variant_access when a failure is held.
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }

  Status status() const& { return ok() ? Status() : std::get<1>(data_); }

  const std::string& message() const {
    if (ok()) {
      static const std::string kEmpty;
      return kEmpty;
    }
    return std::get<1>(data_).message();
  }

 private:
  std::variant<T, Status> data_;
};

}  // namespace zyvo::rt
