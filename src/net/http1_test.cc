#include "net/http1.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/limits.h"

namespace tovane::net {
namespace {

// The bytes of each kind of request this program sends as HTTP/1.1.
TEST(Http1, RequestsGoOnTheWireAsWritten) {
  const struct {
    const char* name;
    WireRequest request;
    std::string wire;
  } cases[] = {
      {"a POST with a body",
       {"POST", "https", "api.example:8443", "/v1/x?y=1", {{"Authorization", "Bearer k"}}, "{}"},
       "POST /v1/x?y=1 HTTP/1.1\r\nHost: api.example:8443\r\nAuthorization: Bearer k\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"a POST without a body",
       {"POST", "https", "api.example", "/x", {}, std::nullopt},
       "POST /x HTTP/1.1\r\nHost: api.example\r\nContent-Length: 0\r\n\r\n"},
      {"a GET",
       {"GET", "https", "api.example", "/x", {{"Accept-Encoding", "gzip"}}, std::nullopt},
       "GET /x HTTP/1.1\r\nHost: api.example\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"a CONNECT with credentials",
       {"CONNECT",
        "",
        "ws.example:443",
        "ws.example:443",
        {{"Proxy-Authorization", "Basic dTpw"}},
        std::nullopt},
       "CONNECT ws.example:443 HTTP/1.1\r\nHost: ws.example:443\r\n"
       "Proxy-Authorization: Basic dTpw\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerializeRequest(c.request), c.wire) << c.name;
}

/// A round trip over a socket pair whose other end has answered `answer`
/// and ended its stream.
Result<HeadAndRest> RoundTripWith(const std::string& answer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return NewError("socketpair");
  const int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  auto conn = SocketConn::Adopt(fds[0]);
  if (!conn.ok()) return conn.error();
  std::size_t off = 0;
  while (off < answer.size()) {
    const ssize_t n = ::send(fds[1], answer.data() + off, answer.size() - off, MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  WireRequest request{"CONNECT", "", "h:443", "h:443", {}, std::nullopt};
  auto result = RoundTrip(Context(), **conn, request);
  ::close(fds[1]);
  if (off < answer.size()) return NewError("the answer did not fit the socket buffers");
  return result;
}

// One rule for informational answers before the final one, whoever asked
// (a proxy's CONNECT, the WebSocket upgrade, a REST call): skipped, 101
// aside, up to a bound; and one bound on the head.
TEST(Http1, InformationalAnswersAreSkippedUpToABound) {
  const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const int most = kByteLimits.informational_responses;
  const struct {
    const char* name;
    std::string answer;
    int status;            // 0: fails
    std::string leftover;  // or the failure
  } cases[] = {
      {"a tunnel at once", "HTTP/1.1 200 Connection established\r\n\r\n", 200, ""},
      {"a tunnel after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", 200, ""},
      {"an upgrade after early hints",
       times(hint, most) + "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00",
       101, "\x81\x00"},
      {"101 is final, whatever follows", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + hint, 101,
       hint},
      {"one informational answer too many", times(hint, most + 1) + "HTTP/1.1 200 OK\r\n\r\n", 0,
       "too many 1xx informational responses"},
      {"a head past its limit",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kByteLimits.response_head, 'a') + "\r\n\r\n", 0,
       "response headers too large"},
      {"a status below 100", "HTTP/1.1 050 Odd\r\n\r\n", 0, "malformed HTTP status code \"050\""},
      {"the end after the status line", "HTTP/1.1 200 OK\r\n", 0, "unexpected EOF"},
      {"no answer at all", "", 0, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RoundTripWith(c.answer);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.leftover);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->head.status, c.status);
    EXPECT_EQ(r->leftover, c.leftover);
  }
}

}  // namespace
}  // namespace tovane::net
