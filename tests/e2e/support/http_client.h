// A minimal blocking HTTP/1.1 client for the end-to-end tests: one request per connection to
// 127.0.0.1, and raw byte exchanges for malformed traffic. Every call is bounded by a time-out.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zyvo_e2e {

struct HttpResponse {
  int status = 0;  // 0: no complete answer (refused, reset, closed early or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const;
};

// Sends one request with "Connection: close" (and Content-Length when there is a body) and reads
// the answer until the server closes the connection.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::string>& extra_headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

HttpResponse http_get(int port, const std::string& target);
HttpResponse http_post(int port, const std::string& target, const std::string& body);

// Writes `bytes` as they are, then reads until the peer closes or `timeout` passes; returns what
// was read (empty when nothing came back).
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A POST that asks "Expect: 100-continue" and, as curl does, sends its body only after an interim
// "100 Continue" (waiting at most `wait` for an answer to its headers); `content_length` is what
// the head declares, `body` what follows a 100. Reads until the final answer is whole.
struct ContinueExchange {
  std::string interim;  // the head of the interim answer, empty when none came first
  bool body_sent = false;
  HttpResponse response;  // the final answer
};
ContinueExchange expect_continue_post(int port, const std::string& target, const std::string& body,
                                      size_t content_length,
                                      std::chrono::milliseconds wait = std::chrono::seconds(10));

// Sends a POST of `body` to `target` (with "Connection: close") on a connection whose receive
// buffer is `receive_buffer` bytes, and returns the connection with nothing read, so that the
// caller reads the answer at its own pace (what it leaves unread stays mostly on the server's
// side); -1 when it cannot connect or send.
int post_unread(int port, const std::string& target, const std::string& body, int receive_buffer);

// A POST of `body_bytes` bytes of body to `target`, declared in its head or, `chunked`, sent in
// chunks of a MiB: sends the head and then as much of the body as the server takes, until it
// stops taking it (closes the connection, or takes nothing for `stall`), and then reads the answer.
struct UnfinishedPost {
  size_t body_sent = 0;  // what the server's side accepted of the body
  HttpResponse response;
};
UnfinishedPost post_as_taken(int port, const std::string& target, size_t body_bytes, bool chunked,
                             std::chrono::milliseconds stall = std::chrono::seconds(3));

// Parses a complete HTTP response text.
HttpResponse parse_http_response(const std::string& text);

}  // namespace zyvo_e2e
