/*
 * Speaks HTTP/1.1 over plain blocking sockets, opening a new loopback connection for each
 * exchange. Requests are assembled as strings and pushed out by write_all; the bytes that come
 * back are gathered and handed to parse_http_response, which decides whether they form a complete
 * answer. In the functions that return a response, a refused connection, a silent server and a
 * body shorter than declared all show as status 0. post_unread instead hands its open socket to
 * the caller, who must close it.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace zyvo_e2e {
namespace {

// The time-out applies to each send and receive, not to the exchange as a whole, so a peer that
// keeps sending a little can hold a caller longer. 1500 ms becomes 1 s and 500000 us; zero would
// mean no limit.
int connect_to(int port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes everything; false when the peer stopped reading (closed or reset).
bool write_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process. An expired send time-out also returns false below, which is how
    // post_as_taken notices a stall.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// The status is stored only at the end, so each early return reports 0. expect_continue_post
// depends on this to tell that more bytes are needed.
HttpResponse parse_http_response(const std::string& text) {
  HttpResponse response;
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos || text.compare(0, 5, "HTTP/") != 0) return response;
  size_t line_end = text.find("\r\n");
  const std::string status_line = text.substr(0, line_end);
  const size_t space = status_line.find(' ');
  if (space == std::string::npos) return response;
  const int status = std::atoi(status_line.c_str() + space + 1);
  // line_end moves from the end of the status line to the end of each header and equals head_end
  // after the last one. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it goes from 15 to 21 and the loop
  // stops. A repeated header keeps its last value.
  while (line_end < head_end) {
    const size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    const std::string line = text.substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    response.headers[lower(line.substr(0, colon))] = line.substr(value_start);
  }
  response.body = text.substr(head_end + 4);
  // With a declared length, surplus bytes are dropped. Without one, everything after the head
  // counts as the body, so the text must then reach the end of the stream.
  const std::string length = response.header("content-length");
  if (!length.empty()) {
    const size_t expected = std::stoul(length);
    if (response.body.size() < expected) return HttpResponse{};  // cut short
    response.body.resize(expected);
  }
  response.status = status;
  return response;
}

// The receive buffer has to be set before connecting, which connect_to gives no chance to do. No
// time-outs are set here, so a plain recv on the returned socket can block without limit.
int post_unread(int port, const std::string& target, const std::string& body, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !write_all(fd, request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

UnfinishedPost post_as_taken(int port, const std::string& target, size_t body_bytes, bool chunked,
                             std::chrono::milliseconds stall) {
  UnfinishedPost post;
  const int fd = connect_to(port, stall);
  if (fd < 0) return post;
  std::string head =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
  if (write_all(fd, head)) {
    constexpr size_t kPiece = size_t{1} << 20;
    const std::string piece(kPiece, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", kPiece);
    while (post.body_sent < body_bytes) {
      const size_t size = std::min(kPiece, body_bytes - post.body_sent);
      // Whole pieces only: what a failed send took of one is not counted.
      if (chunked && !write_all(fd, size_line)) break;
      if (!write_all(fd, piece.substr(0, size)) || (chunked && !write_all(fd, "\r\n"))) break;
      // Counts what the socket accepted, which can include bytes still in kernel buffers that the
      // server has not read.
      post.body_sent += size;
    }
    if (chunked && post.body_sent == body_bytes) write_all(fd, "0\r\n\r\n");
  }
  // Read even after a failed send, since the server may have answered before it stopped taking the
  // body. The head does not ask for "Connection: close", so on a connection kept open this lasts
  // until `stall` passes without data.
  post.response = parse_http_response(read_all(fd));
  ::close(fd);
  return post;
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body, const std::vector<std::string>& extra_headers,
                          std::chrono::milliseconds timeout) {
  const int fd = connect_to(port, timeout);
  if (fd < 0) return HttpResponse{};
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Makes the server's close mark the end for read_all, which would otherwise wait for the
  // time-out.
  request += "Connection: close\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  for (const std::string& header : extra_headers) request += header + "\r\n";
  request += "\r\n";
  request += body;
  write_all(fd, request);  // a server may answer (413, say) before reading everything
  const std::string text = read_all(fd);
  ::close(fd);
  return parse_http_response(text);
}

HttpResponse http_get(int port, const std::string& target) {
  return http_request(port, "GET", target);
}

HttpResponse http_post(int port, const std::string& target, const std::string& body) {
  return http_request(port, "POST", target, body);
}

ContinueExchange expect_continue_post(int port, const std::string& target, const std::string& body,
                                      size_t content_length, std::chrono::milliseconds wait) {
  ContinueExchange exchange;
  const int fd = connect_to(port, wait);
  if (fd < 0) return exchange;
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(content_length) + "\r\nExpect: 100-continue\r\n\r\n";
  write_all(fd, head);
  // The first answer's head (SO_RCVTIMEO bounds each read by `wait`).
  std::string text;
  char buffer[4096];
  while (text.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Any other first answer, such as a 413, is already the final one: the body stays unsent and
  // `text` is parsed as it is.
  if (text.compare(0, 12, "HTTP/1.1 100") == 0) {
    const size_t head_end = text.find("\r\n\r\n") + 4;
    exchange.interim = text.substr(0, head_end);
    // Bytes received behind the interim head already belong to the final answer and have to stay.
    text.erase(0, head_end);
    exchange.body_sent = write_all(fd, body);
  }
  // Until the final answer is whole: the connection may stay open after it.
  while ((exchange.response = parse_http_response(text)).status == 0) {
    // Status 0 means the declared length is not in yet, so the whole text is parsed again after
    // each piece.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return exchange;
}

// Shutting down only the sending side tells the server that no more input follows, while its
// answer can still be read.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  const int fd = connect_to(port, timeout);
  if (fd < 0) return std::string();
  write_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  const std::string text = read_all(fd);
  ::close(fd);
  return text;
}

}  // namespace zyvo_e2e
