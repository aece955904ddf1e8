// What the server changes in RESTinio's handling of a connection: a body is read into a string with
// room for the JSON decoder's padding behind it, so that it is parsed where it lies (a large one
// into a kept string that held an earlier body); and "Expect: 100-continue" is answered, which
// RESTinio does not do on its own: a client that asks for it waits (curl a full second) before it
// sends the body. When the headers of an HTTP/1.1 request with a body and that expectation are
// complete, the server either writes the interim "100 Continue" at once, or, when it refuses the
// request before its body (the gate below says so), reads no body: the request then reaches the
// request handler with an empty body, is answered with its final status and the connection is
// closed after that answer.
//
// The hooks: the parser callbacks of connections whose traits name ContinueMethods as their
// method mapper, and ContinueSocket as their socket, which marks each completion of a read or
// a write as running for it so that the callbacks (which run inside those completions) know the
// socket to answer on, and watches its writes for the write limit (rest_write_watch.h). Included
// by the REST translation unit only: it carries RESTinio.
#pragma once

#include <http_parser.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/core/exception_status.h"
#include "runtime/core/status.h"
#include "runtime/core/working_memory.h"
#include "server/protocol/oip_codec.h"
#include "server/transport/rest_write_watch.h"

namespace zyvo_server::rest {

// Decides, from a request's headers (its method set) and its declared body length (none for a
// chunked body), whether it may send its body; false refuses it before the body. Set once, before
// the listener opens; empty admits every request.
using ContinueGate = std::function<bool(const restinio::http_request_header_t& header,
                                        std::optional<std::uint64_t> content_length)>;

inline ContinueGate& continue_gate() {
  static ContinueGate gate;
  return gate;
}

// A request body's place in the server's working-memory budget. Bodies of kChargedBytes or more
// are held from their headers (their declared length, or as a chunked one grows); one the budget
// cannot hold is read and dropped (or, with "Expect: 100-continue", never sent) and its request
// answered with `refusal`. Taking a hold never waits: the event loop must not block.
struct BodyAdmission {
  zyvo::rt::impl::BudgetHold hold;
  zyvo::rt::Status refusal;  // empty: admitted
  uint64_t received = 0;     // the body's bytes so far
  // Whether the body passes the size limit, declared or as it grows: it is then not kept, nor
  // read on; its request is answered 413 and the connection closed after that answer.
  bool past_size_limit = false;

  bool refused() const { return !refusal.ok(); }

  // Holds `bytes` for the body; false (the hold let go, the refusal kept) when the budget cannot.
  bool admit(std::size_t bytes) {
    if (refused()) return false;
    if (bytes < zyvo::rt::impl::kChargedBytes || bytes <= hold.bytes()) return true;
    try {
      hold.hold_now(bytes);
      return true;
    } catch (...) {
      refusal = zyvo::rt::impl::status_from_current_exception();
      hold.hold(0);
      return false;
    }
  }
};

// A connection's socket. Reads and writes complete through handlers bound to the same executor
// as the connection's own, so the connection's strand is kept.
class ContinueSocket : public asio::ip::tcp::socket {
 public:
  explicit ContinueSocket(asio::io_context& io_context) : asio::ip::tcp::socket(io_context) {}
  ContinueSocket(ContinueSocket&&) = default;
  ContinueSocket& operator=(ContinueSocket&& other) {
    watch_.closing();
    asio::ip::tcp::socket::operator=(std::move(other));
    writes_in_flight_ = other.writes_in_flight_;
    watch_ = std::move(other.watch_);
    admission_ = std::move(other.admission_);
    return *this;
  }
  ~ContinueSocket() { watch_.closing(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::ip::tcp::socket::async_read_some(buffers, marked(std::forward<Handler>(handler), false));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    ++writes_in_flight_;
    watch_.write_started(*this);
    asio::ip::tcp::socket::async_write_some(buffers, marked(std::forward<Handler>(handler), true));
  }

  // The framework closes the connection through these; the write watch lets go of the
  // descriptor first.
  void close() {
    watch_.closing();
    asio::ip::tcp::socket::close();
  }
  void close(asio::error_code& error) {
    watch_.closing();
    asio::ip::tcp::socket::close(error);
  }

  // The socket in one of whose completions this thread is, or null.
  static ContinueSocket* running() { return current(); }

  // What the request being read holds of the budget for its body, from its headers until its
  // handler lets go of the body; or, when the budget could not hold it, why (its body is then
  // not kept). The request handler takes it (the framework calls it inside the completion that
  // read the request's last bytes, before it reads the next request's head).
  BodyAdmission take_admission() { return std::move(admission_); }
  BodyAdmission& admission() { return admission_; }

  // Writes the interim answer, unless another write is under way (its bytes would interleave);
  // the client then sends its body after its own wait.
  void send_continue() {
    if (writes_in_flight_ != 0) return;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::error_code ignored;
    asio::write(*this, asio::buffer(kContinue.data(), kContinue.size()), ignored);
  }

 private:
  static ContinueSocket*& current() {
    thread_local ContinueSocket* socket = nullptr;
    return socket;
  }

  // A read or write completion that runs for this socket, on the executor of the handler it wraps.
  // It continues the connection's chain of reads and writes and says so to asio: when the socket
  // completes it at once (the bytes were there), it is queued on the event-loop thread that started
  // it instead of waking another one to run it (on a large body, a wake-up per 64 KiB read cost
  // more than the reads).
  template <typename Handler, typename Executor>
  struct Marked {
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return executor; }

    void operator()(const asio::error_code& ec, std::size_t bytes) {
      if (write) {
        --socket->writes_in_flight_;
        socket->watch_.write_done();
      }
      ContinueSocket* const outer = std::exchange(current(), socket);
      inner(ec, bytes);
      current() = outer;
    }
    friend bool asio_handler_is_continuation(Marked*) { return true; }

    ContinueSocket* socket;
    bool write;
    Executor executor;
    Handler inner;
  };

  template <typename Handler>
  auto marked(Handler&& handler, bool write) {
    using Inner = std::decay_t<Handler>;
    auto executor = asio::get_associated_executor(handler, get_executor());
    return Marked<Inner, decltype(executor)>{this, write, executor, std::forward<Handler>(handler)};
  }

  int writes_in_flight_ = 0;  // touched on the connection's strand only
  WriteWatch watch_;
  BodyAdmission admission_;  // touched on the connection's strand only
};

struct ContinueMethods : restinio::default_http_methods_t {};

// Strings that held a large body and may receive another: mapping fresh pages for a body of
// megabytes costs more than reading it (a page fault per 4 KiB). At most two are kept, of up to
// 16 MiB each.
class BodyBuffers {
 public:
  // A kept string (empty) with room for `bytes`, or an empty string without room.
  static std::string take(std::size_t bytes) {
    std::lock_guard lock(mutex());
    auto& kept = strings();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->capacity() >= bytes) {
        std::string found = std::move(*it);
        kept.erase(it);
        return found;
      }
    }
    return std::string();
  }

  // Keeps `body`'s memory for a later body when it is large and there is room.
  static void give(std::string&& body) {
    if (body.capacity() <= kSmallest || body.capacity() > kLargest) return;
    std::string kept_body = std::move(body);
    kept_body.clear();
    std::lock_guard lock(mutex());
    if (strings().size() < kCount) strings().push_back(std::move(kept_body));
  }

  static constexpr std::size_t kSmallest = std::size_t{1} << 20;

 private:
  static constexpr std::size_t kLargest = (std::size_t{16} << 20) + 4096;
  static constexpr std::size_t kCount = 2;

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& strings() {
    static std::vector<std::string>* const kept = new std::vector<std::string>();
    return *kept;
  }
};

namespace impl {

inline bool expects_continue(const http_parser& parser,
                             const restinio::http_request_header_t& header) {
  if (parser.http_major < 1 || (parser.http_major == 1 && parser.http_minor < 1)) return false;
  const bool has_body = (parser.flags & F_CHUNKED) != 0 ||
                        (parser.content_length > 0 && parser.content_length != ULLONG_MAX);
  if (!has_body) return false;
  const auto* value = header.try_get_field(restinio::http_field::expect);
  if (value == nullptr) return false;
  std::string_view text = *value;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return restinio::impl::is_equal_caseless(text, "100-continue");
}

inline int on_headers_complete(http_parser* parser) {
  auto* ctx = static_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
  ContinueSocket* const socket = ContinueSocket::running();
  const bool sized = parser->content_length != ULLONG_MAX && parser->content_length > 0;
  if (socket != nullptr) socket->admission() = BodyAdmission{};  // a new request
  if (sized && parser->content_length > ctx->m_limits.max_body_size()) {
    // Too large by its declared length: its body is never read, nor asked for.
    if (socket != nullptr) socket->admission().past_size_limit = true;
    ctx->m_leading_headers_completed = true;
    return 1;
  }
  const bool admitted = socket == nullptr || !sized ||
                        socket->admission().admit(static_cast<std::size_t>(parser->content_length));
  if (!admitted) {
    // Refused for the budget: the body is not kept (nor asked for when the client waits to be
    // told); the request handler answers the refusal.
    ctx->m_leading_headers_completed = true;
    return expects_continue(*parser, ctx->m_header) ? 1 : 0;
  }
  if (expects_continue(*parser, ctx->m_header)) {
    ctx->m_header.method(ContinueMethods::from_nodejs(static_cast<int>(parser->method)));
    std::optional<std::uint64_t> length;
    if ((parser->flags & F_CHUNKED) == 0) length = parser->content_length;
    const ContinueGate& gate = continue_gate();
    bool routed = true;
    try {
      routed = !gate || gate(ctx->m_header, length);
    } catch (...) {
      routed = false;  // the request handler meets the same failure and answers it
    }
    if (!routed) return 1;  // no body: the message is complete with its headers
    if (socket != nullptr) socket->send_continue();
  }
  if (sized) {
    // The framework reserves the declared length, which this already covers.
    try {
      const std::size_t wanted =
          static_cast<std::size_t>(parser->content_length) + zyvo_server::OipCodec::kJsonPadding;
      if (wanted > BodyBuffers::kSmallest && ctx->m_body.capacity() < wanted) {
        ctx->m_body = BodyBuffers::take(wanted);
      }
      ctx->m_body.reserve(wanted);
    } catch (...) {
      return -1;  // as the framework's own reservation fails
    }
  }
  return restinio::impl::restinio_headers_complete_cb(parser);
}

// Ends the message being parsed where the parser stands, as its completion would (the framework
// then hands the request to its handler and reads nothing more before it has been answered), and
// closes the connection after its answer.
inline void end_message_here(http_parser* parser) {
  auto* ctx = static_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
  http_parser_pause(parser, 1);
  ctx->m_message_complete = true;
  ctx->m_header.method(ContinueMethods::from_nodejs(static_cast<int>(parser->method)));
  ctx->m_header.should_keep_alive(false);
}

// A body chunk: a body that grows past the size limit ends its request there, unkept; dropped for
// a refused request; a body of undeclared length is held as it grows (by the capacity its string
// is about to take), and refused once the budget cannot hold it.
inline int on_body(http_parser* parser, const char* at, std::size_t length) {
  auto* ctx = static_cast<restinio::impl::http_parser_ctx_t*>(parser->data);
  if (ContinueSocket* socket = ContinueSocket::running()) {
    BodyAdmission& admission = socket->admission();
    admission.received += length;
    if (admission.received > ctx->m_limits.max_body_size()) {
      admission.past_size_limit = true;
      admission.hold.hold(0);
      std::string().swap(ctx->m_body);
      end_message_here(parser);
      return 0;
    }
    if (admission.refused()) return 0;
    const std::size_t needed = ctx->m_body.size() + length;
    if (needed > ctx->m_body.capacity() &&
        !admission.admit(std::max(needed, 2 * ctx->m_body.capacity()))) {
      std::string().swap(ctx->m_body);
      return 0;
    }
  }
  return restinio::impl::restinio_body_cb(parser, at, length);
}

template <typename Methods>
int on_message_complete(http_parser* parser) {
  const int result = restinio::impl::restinio_message_complete_cb<Methods>(parser);
  // A request refused before its body: the client may still send it, so the connection ends.
  if ((parser->flags & F_SKIPBODY) != 0) {
    static_cast<restinio::impl::http_parser_ctx_t*>(parser->data)
        ->m_header.should_keep_alive(false);
  }
  return result;
}

}  // namespace impl
}  // namespace zyvo_server::rest

namespace restinio::impl {

template <>
inline http_parser_settings create_parser_settings<zyvo_server::rest::ContinueMethods>() noexcept {
  http_parser_settings settings = create_parser_settings<restinio::default_http_methods_t>();
  settings.on_headers_complete = [](http_parser* parser) -> int {
    return zyvo_server::rest::impl::on_headers_complete(parser);
  };
  settings.on_body = [](http_parser* parser, const char* at, std::size_t length) -> int {
    return zyvo_server::rest::impl::on_body(parser, at, length);
  };
  settings.on_message_complete = [](http_parser* parser) -> int {
    return zyvo_server::rest::impl::on_message_complete<zyvo_server::rest::ContinueMethods>(parser);
  };
  return settings;
}

}  // namespace restinio::impl
