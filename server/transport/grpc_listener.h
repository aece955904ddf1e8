// The gRPC port's listener: accepts the port's connections itself and hands each to the gRPC
// server, so that a call knows the socket it came on (the library names the peer of such a
// connection "fd:" and its descriptor), whose progress the answers' watch reads. One accepting
// thread; open, start and stop from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace grpc {
class Server;
}  // namespace grpc

namespace zyvo_server {

class GrpcListener {
 public:
  // Listens on 0.0.0.0:`port` (0: a port the system chooses); null, with the reason in `error`,
  // when it cannot.
  static std::unique_ptr<GrpcListener> open(int port, std::string& error);

  GrpcListener(const GrpcListener&) = delete;
  GrpcListener& operator=(const GrpcListener&) = delete;
  ~GrpcListener();  // stops

  int port() const { return port_; }

  // Hands every connection accepted from now on to `server`, started, which must outlive the
  // accepting (stop()).
  void start(grpc::Server& server);

  // Stops accepting and closes the listening socket; the connections handed over stay the
  // server's.
  void stop();

 private:
  GrpcListener(int listening, int wake, int port);
  void accept_connections(grpc::Server* server) noexcept;

  int listening_ = -1;
  int wake_ = -1;  // an eventfd that stop() signals
  int port_ = 0;
  std::thread accepting_;
};

// The connection a gRPC call came on, through a descriptor of its own (a duplicate of the
// library's), so that it names that connection for as long as it lives, whatever the library
// does with its own. Immutable; shared by the call and the watch over its answers.
class CallConnection {
 public:
  // The connection of a call whose peer is `peer`, when the call came through a GrpcListener and
  // its descriptor can be duplicated; else null. On a thread of the call's handler, while the
  // call is under way (the library keeps its descriptor open until then).
  static std::shared_ptr<const CallConnection> of_peer(std::string_view peer);

  explicit CallConnection(int descriptor) : descriptor_(descriptor) {}
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;
  ~CallConnection();

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

}  // namespace zyvo_server
