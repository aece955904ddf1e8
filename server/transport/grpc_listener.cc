/*
 * Opens the listening socket, runs one thread that accepts from it, and turns a call's peer name
 * back into the socket it came on. The accepting thread sleeps in poll on two descriptors, the
 * listening socket and an eventfd, so that stop() can wake it without a connection arriving.
 * Accepted sockets go straight to the gRPC server; of_peer() later finds them again by the
 * descriptor number in the peer's name.
 */
#include "server/transport/grpc_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace zyvo_server {
namespace {

// How long accepting pauses when the process is out of descriptors or memory: the waiting
// connections stay queued rather than the thread spinning on them.
constexpr int kPauseWhenExhaustedMs = 100;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::unique_ptr<GrpcListener> GrpcListener::open(int port, std::string& error) {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listening < 0) {
    error = system_error("socket");
    return nullptr;
  }
  // As gRPC's own listener: a port whose earlier connections wait out their TIME_WAIT can be bound
  // again (SO_REUSEPORT stays off, so a port another server holds is refused).
  const int on = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // getsockname overwrites the address below, so with port 0 the object reports the port the
  // kernel chose, not 0.
  socklen_t size = sizeof address;
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = system_error("bind");
  } else if (::listen(listening, SOMAXCONN) != 0) {
    error = system_error("listen");
  } else if (::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    error = system_error("getsockname");
  } else if (wake < 0) {
    error = system_error("eventfd");
  } else {
    return std::unique_ptr<GrpcListener>(
        new GrpcListener(listening, wake, ntohs(address.sin_port)));
  }
  ::close(listening);
  if (wake >= 0) ::close(wake);
  return nullptr;
}

GrpcListener::GrpcListener(int listening, int wake, int port)
    : listening_(listening), wake_(wake), port_(port) {}

GrpcListener::~GrpcListener() { stop(); }

void GrpcListener::start(grpc::Server& server) {
  accepting_ = std::thread([this, &server] { accept_connections(&server); });
}

// A second call, or one without start(), does nothing harmful: the thread is then not joinable and
// the descriptors are -1 once closed. The join must come before the closes, since the thread still
// polls both numbers and the process could reuse them.
void GrpcListener::stop() {
  if (accepting_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    accepting_.join();
  }
  if (listening_ >= 0) ::close(listening_);
  if (wake_ >= 0) ::close(wake_);
  listening_ = wake_ = -1;
}

void GrpcListener::accept_connections(grpc::Server* server) noexcept {
  pollfd watched[2] = {{listening_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    // The eventfd is never read, so once signalled it stays readable: a stop that arrives during
    // the pause below is still seen here.
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      // Only the eventfd is polled here: the listening socket is still readable and would end the
      // pause at once, while a stop cuts it short.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(&watched[1], 1, kPauseWhenExhaustedMs);
      }
      continue;
    }
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    grpc::AddInsecureChannelFromFd(server, connection);  // the server owns it from here
  }
}

std::shared_ptr<const CallConnection> CallConnection::of_peer(std::string_view peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (peer.substr(0, kPrefix.size()) != kPrefix) return nullptr;
  peer.remove_prefix(kPrefix.size());
  int descriptor = -1;
  const char* end = peer.data() + peer.size();
  // The whole rest must be a number: "fd:12" gives 12, while "fd:12x" stops before the end and
  // gives null.
  const auto [stop, error] = std::from_chars(peer.data(), end, descriptor);
  if (error != std::errc() || stop != end || descriptor < 0) return nullptr;
  // The duplicate refers to the same open socket, so it stays right even if the library closes its
  // descriptor and the number is reused.
  const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  try {
    return std::make_shared<const CallConnection>(own);
  } catch (...) {
    ::close(own);
    return nullptr;
  }
}

CallConnection::~CallConnection() { ::close(descriptor_); }

}  // namespace zyvo_server
