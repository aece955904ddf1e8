#include "server/transport/answer_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/transport/grpc_listener.h"

namespace zyvo_server {
namespace answer_watch_test {
namespace {

using namespace std::chrono_literals;

// The watches' window in these tests: short, so that a verdict comes soon.
constexpr auto kLimit = 200ms;

// Waits (at most 20 s, far beyond the verdicts these tests wait for) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A loopback TCP connection whose client never reads: the server's end has written until the
// kernels on both sides hold all they take, so the client has stopped acknowledging.
struct UnreadConnection {
  int server = -1;
  int client = -1;

  UnreadConnection() {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listening, 1) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket: errno " << errno;
      if (listening >= 0) ::close(listening);
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int smallest = 1024;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      ADD_FAILURE() << "cannot connect: errno " << errno;
    }
    server = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listening);
    // Written until the kernel takes no more, then (once what it took has been acknowledged as
    // far as the client's buffer goes) once more.
    const std::vector<char> piece(64 * 1024, 'x');
    for (int round = 0; round < 2; ++round) {
      while (::send(server, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~UnreadConnection() {
    if (client >= 0) ::close(client);
  }
  UnreadConnection(const UnreadConnection&) = delete;
  UnreadConnection& operator=(const UnreadConnection&) = delete;

  // Whether the server's end is shut: its reads end and its writes fail.
  bool server_end_shut() const {
    char byte = 0;
    return ::recv(server, &byte, 1, MSG_DONTWAIT) == 0 &&
           ::send(server, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
  }
};

TEST(AnswerWatchTest, AnAnswerNotGoneInTimeIsCancelledOnceAndAFinishedOneNever) {
  set_answer_write_limit(kLimit);
  struct Case {
    std::string name;
    uint64_t answer_bytes;
    bool finished_at_once;  // the watch destroyed as soon as it is made: the answer has gone
    int cancels;
  };
  const std::vector<Case> cases = {
      {"an empty answer, not gone", 0, false, 1},
      {"1,000 bytes (a tenth of a second at the floor), not gone", 1000, false, 1},
      {"gone at once", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancels = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<WatchedAnswer> watched =
        watch_answer(nullptr, c.answer_bytes, [cancels] { ++*cancels; });
    ASSERT_NE(watched, nullptr);
    if (c.finished_at_once) watched.reset();
    if (c.cancels > 0) {
      EXPECT_TRUE(eventually([&] { return cancels->load() > 0; }));
    }
    // Several limits more: the watch has had its chances to call it again.
    std::this_thread::sleep_for(4 * kLimit);
    EXPECT_EQ(cancels->load(), c.cancels);
  }
}

TEST(AnswerWatchTest, AConnectionThatTakesNothingIsShutAndItsCallNotCancelled) {
  set_answer_write_limit(kLimit);
  UnreadConnection connection;
  ASSERT_GE(connection.server, 0);
  auto cancels = std::make_shared<std::atomic<int>>(0);
  // Its answer is due long after the verdict on its connection.
  const std::unique_ptr<WatchedAnswer> watched =
      watch_answer(std::make_shared<const CallConnection>(connection.server), 100'000'000,
                   [cancels] { ++*cancels; });
  ASSERT_NE(watched, nullptr);
  EXPECT_TRUE(eventually([&] { return connection.server_end_shut(); }));
  EXPECT_EQ(cancels->load(), 0);
}

// The library may end a call, and so destroy its watch, on the thread that cancels it.
TEST(AnswerWatchTest, ACancelThatEndsTheWatchItselfReturns) {
  set_answer_write_limit(kLimit);
  std::mutex mutex;
  std::unique_ptr<WatchedAnswer> watched;
  std::atomic<bool> cancelled{false};
  {
    std::lock_guard making(mutex);
    watched = watch_answer(nullptr, 0, [&] {
      std::lock_guard ending(mutex);
      watched.reset();
      cancelled = true;
    });
    ASSERT_NE(watched, nullptr);
  }
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  std::lock_guard ended(mutex);
  EXPECT_EQ(watched, nullptr);
  // The watch goes on: a later answer is watched and cancelled in its turn.
  std::atomic<int> later{0};
  std::unique_ptr<WatchedAnswer> next = watch_answer(nullptr, 0, [&] { ++later; });
  EXPECT_TRUE(eventually([&] { return later.load() == 1; }));
}

}  // namespace
}  // namespace answer_watch_test
}  // namespace zyvo_server
