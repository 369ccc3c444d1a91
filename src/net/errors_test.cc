#include "net/errors.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "net/socket_conn.h"

namespace tovane::net {
namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

/// One end of a connected pair as a SocketConn; the other end's descriptor.
struct Pair {
  std::unique_ptr<SocketConn> conn;
  int peer = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    peer = sv[1];
    auto adopted = SocketConn::Adopt(sv[0]);
    if (!adopted.ok()) {
      ADD_FAILURE() << adopted.error().Text();
      return;
    }
    conn = std::move(*adopted);
  }
  ~Pair() {
    conn.reset();
    if (peer >= 0) ::close(peer);
  }
};

// A connection this side closed fails alike wherever net/ notices it: with
// the one sentinel, which the session recognises with Is, and its text.
TEST(ClosedConnection, EveryFailureNetMakesIsTheSentinel) {
  const struct {
    const char* name;
    std::function<Error()> fail;
  } cases[] = {
      {"a read or write cut short",
       [] { return IoFailure(Background(), IoResult(IoStatus::kInterrupted)); }},
      {"a TLS handshake on a connection closed before it",
       [] {
         Pair p;
         p.conn->Interrupt();
         return p.conn->StartTLS("peer.test", Clock::now() + kHandshakeLimit, {}, {});
       }},
      {"a TLS handshake closed while it waits for the server",
       [] {
         Pair p;
         auto handshake = std::async(std::launch::async, [&] {
           return p.conn->StartTLS("peer.test", Clock::now() + kHandshakeLimit, {}, {});
         });
         char hello[512];
         EXPECT_GT(::read(p.peer, hello, sizeof hello), 0) << "no ClientHello";
         p.conn->Interrupt();
         return handshake.get();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.fail();
    EXPECT_TRUE(Is(err, ErrNetClosing())) << err.Text();
    EXPECT_EQ(err.Text(), "use of closed network connection");
  }
}

TEST(TransportErrorText, NamesTheMethodAndTheRedactedURL) {
  EXPECT_EQ(TransportErrorText("POST", "https://u:pw@h/x", "context deadline exceeded"),
            "Post \"https://u:***@h/x\": context deadline exceeded");
  EXPECT_EQ(TransportErrorText("GET", "api.example", "unsupported protocol scheme \"\""),
            "Get \"api.example\": unsupported protocol scheme \"\"");
}

}  // namespace
}  // namespace tovane::net
