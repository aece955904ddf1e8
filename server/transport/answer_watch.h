// The write limit of gRPC answers: a call whose answer (a unary response with its status, a
// stream's message or status) the library holds to send is watched until the library is done
// with it. When its connection's client takes less than the floor over the limit's window
// (take_rate.h), the connection is reset: what the library has already framed for it waits in the
// connection's own buffers, where no cancel reaches, and every call on it waits behind those
// bytes. When the connection moves but the answer is not gone within the limit and its own time
// at the floor (a client that takes other calls' answers but grants this one no room), the call is
// cancelled. One thread for the process samples every watched answer each eighth of the limit.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zyvo_server {

class CallConnection;

// One answer being watched, until this is destroyed.
class WatchedAnswer {
 public:
  struct State;
  explicit WatchedAnswer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  WatchedAnswer(const WatchedAnswer&) = delete;
  WatchedAnswer& operator=(const WatchedAnswer&) = delete;
  // The answer has gone, or its call has ended: once this returns, the watch never calls the
  // answer's cancel (it waits for a call of it under way on the watch's thread).
  ~WatchedAnswer();

 private:
  std::shared_ptr<State> state_;
};

// Sets the window of every watch; once, before the first answer is watched.
void set_answer_write_limit(std::chrono::milliseconds limit);

// Watches an answer of `answer_bytes` on `connection` (null: the answer's time alone counts).
// `cancel` is called at most once, on the watch's thread, while the result lives; it must not wait
// for the result's destruction. Never throws: when the watch cannot be had (no thread, no
// memory), the answer goes unwatched.
std::unique_ptr<WatchedAnswer> watch_answer(std::shared_ptr<const CallConnection> connection,
                                            uint64_t answer_bytes,
                                            std::function<void()> cancel) noexcept;

}  // namespace zyvo_server
