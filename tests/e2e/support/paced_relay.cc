/*
 * Sits between one client and a server on loopback, passing requests on without pacing and answers
 * back at the pace of the given stretches. The constructor opens a listening port and starts a
 * thread running relay(), which accepts one connection, connects onward and uses a second thread
 * for the client-to-server direction. close() shares stop_ and the two atomic descriptors with
 * that thread: it raises the flag, shuts the sockets down to wake blocked calls, then joins.
 */
#include "support/paced_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

namespace zyvo_e2e {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PacedRelay::PacedRelay(int server_port, std::vector<ReadStretch> stretches, int receive_buffer) {
  listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // Port 0 lets the system pick a free port, which getsockname writes back into `address`. If a
  // step fails, no thread is started.
  if (listening_ < 0 ||
      ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening_, 1) != 0 ||
      ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  relaying_ = std::thread([this, server_port, stretches = std::move(stretches), receive_buffer] {
    relay(server_port, stretches, receive_buffer);
  });
}

PacedRelay::~PacedRelay() {
  close();
  // The descriptors are closed only here, once no thread uses them.
  for (const int fd : {listening_, client_.load(), server_.load()}) {
    if (fd >= 0) ::close(fd);
  }
}

// shutdown wakes a blocked recv or send but keeps the descriptor number taken, so it cannot be
// reused while a thread still holds it. A second call finds nothing left to join.
void PacedRelay::close() {
  stop_ = true;
  for (const std::atomic<int>* fd : {&client_, &server_}) {
    if (fd->load() >= 0) ::shutdown(fd->load(), SHUT_RDWR);
  }
  if (relaying_.joinable()) relaying_.join();
}

void PacedRelay::relay(int server_port, std::vector<ReadStretch> stretches, int receive_buffer) {
  pollfd incoming{listening_, POLLIN, 0};
  while (!stop_ && ::poll(&incoming, 1, 100) <= 0) {
  }
  if (stop_) return;
  const int client = ::accept(listening_, nullptr, nullptr);
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, so that the window the server is offered is the small one from the
  // start.
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const sockaddr_in address = loopback(server_port);
  // Published before stop_ is read again below, so that either close() sees the descriptors or
  // this thread sees the flag.
  client_ = client;
  server_ = server;
  if (client < 0 || server < 0 ||
      ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  if (stop_) ::shutdown(server, SHUT_RDWR);  // close() may have missed it
  std::thread upstream([client, server] {
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all(server, chunk, static_cast<size_t>(n))) break;
    }
    ::shutdown(server, SHUT_WR);
  });
  server_closed_ = take_paced(
      server, stretches, std::chrono::seconds(600),
      [this, client](const char* data, size_t size) {
        // The result is ignored, so taken_ counts what was read from the server even if the client
        // has gone.
        send_all(client, data, size);
        taken_ += size;
      },
      &stop_);
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  // The shutdowns above end a recv or send in which the upstream thread may be blocked; without
  // them this join could wait forever.
  upstream.join();
}

}  // namespace zyvo_e2e
