// The TCP dial to one address literal, on loopback. Names with several
// addresses need a resolver of the test's own: dual_stack_test.cc.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/limits.h"
#include "net/tcp.h"
#include "support/loopback_peer.h"
#include "support/tcp_states.h"

namespace tovane::net {
namespace {

using std::chrono::milliseconds;
using testing::ConnectingTo;
using testing::LoopbackPeer;
using testing::Peer;
using testing::SocketAddress;
using testing::Where;

TEST(DialTCPTest, OneAddressLiteral) {
  struct Case {
    const char* host;
    Peer peer;
    std::string error;  // after "dial tcp <address>: "; "" for a connection
  };
  const Case cases[] = {
      {"127.0.0.1", Peer::kAccepts, ""},
      {"::1", Peer::kAccepts, ""},
      {"127.0.0.1", Peer::kRefuses, "connect: connection refused"},
      {"::1", Peer::kRefuses, "connect: connection refused"},
      // The attempt's limit is the whole connect limit, shortened here.
      {"127.0.0.1", Peer::kIgnores, "i/o timeout"},
  };
  ScopedTimeLimitsForTesting scoped({.connect = milliseconds(300)});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.error.empty() ? "connects" : c.error));
    LoopbackPeer peer(c.host, c.peer);
    auto conn = DialTCP(Background(), c.host, peer.port());
    if (c.error.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      EXPECT_EQ((*conn)->remote_address(), Where(c.host, peer.port()));
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Text(), "dial tcp " + Where(c.host, peer.port()) + ": " + c.error);
    }
    EXPECT_EQ(ConnectingTo(SocketAddress(c.host, peer.port())), 0) << "an attempt was left open";
  }
}

// The context's end stops an attempt that has no answer, with the context's
// error; the attempt's socket is closed on the way out.
TEST(DialTCPTest, TheContextEndsAWaitingAttempt) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const Error& error;
  };
  const Case cases[] = {{"cancel", true, Canceled()}, {"deadline", false, DeadlineExceeded()}};
  constexpr auto kDeadline = milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer("127.0.0.1", Peer::kIgnores);
    const sockaddr_storage target = SocketAddress("127.0.0.1", peer.port());
    ASSERT_EQ(ConnectingTo(target), 0) << "no readable TCP table, or a stray attempt";
    ScopedContext ctx = c.cancel ? WithCancel(Background()) : WithTimeout(Background(), kDeadline);
    std::atomic<bool> returned{false};
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Cancel once the attempt waits, however long it takes to get there.
        while (ConnectingTo(target) == 0 && !returned) std::this_thread::sleep_for(milliseconds(1));
        ctx.Cancel();
      });
    }
    auto conn = DialTCP(ctx, "127.0.0.1", peer.port());
    returned = true;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), c.error.Text());
    EXPECT_EQ(ConnectingTo(target), 0) << "the attempt was left open";
  }
}

}  // namespace
}  // namespace tovane::net
