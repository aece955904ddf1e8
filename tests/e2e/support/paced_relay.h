// A TCP relay on 127.0.0.1 for one connection of a test's client to a server: what the client
// sends goes on to the server as it comes, and what the server sends is taken at the test's pace
// (paced_reader.h) on a socket of a small receive buffer, and handed on to the client at once. So
// a client library that reads as fast as it can, gRPC's, stands for a reader of that pace and
// buffer as the server sees it. Its own threads; the methods are safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "support/paced_reader.h"

namespace zyvo_e2e {

class PacedRelay {
 public:
  // Listens at once; the first connection to port() is relayed to `server_port`.
  PacedRelay(int server_port, std::vector<ReadStretch> stretches, int receive_buffer);
  PacedRelay(const PacedRelay&) = delete;
  PacedRelay& operator=(const PacedRelay&) = delete;
  ~PacedRelay();  // close()

  int port() const { return port_; }
  // Bytes taken from the server so far.
  size_t taken() const { return taken_.load(); }
  // Whether the server has ended its side (end of stream or reset).
  bool server_closed() const { return server_closed_.load(); }

  // Ends both connections (the client sees its own closed) and the relay's threads.
  void close();

 private:
  void relay(int server_port, std::vector<ReadStretch> stretches, int receive_buffer);

  int listening_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<int> server_{-1};
  std::atomic<size_t> taken_{0};
  std::atomic<bool> server_closed_{false};
  std::atomic<bool> stop_{false};
  std::thread relaying_;
};

}  // namespace zyvo_e2e
