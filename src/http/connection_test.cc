// A connection over a socket pair whose other end the test writes: what a
// server's bytes make of an exchange under either protocol, the failure texts
// and what a failure proves about the request, all without timing.

#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/limits.h"

namespace tovane::http::detail {
namespace {

/// Socket buffers that take everything a case writes before the client reads.
constexpr int kBufferBytes = 4 * 1024 * 1024;

/// The client's end as a Connection speaking `protocol`, and the server's
/// end as a descriptor.
struct Pair {
  std::unique_ptr<Connection> conn;
  int server = -1;

  explicit Pair(const std::string& protocol) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    for (const int fd : fds) {
      // Past the system's cap where this process may (as root), else up to it.
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kBufferBytes, sizeof kBufferBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
      }
    }
    server = fds[1];
    auto socket = net::SocketConn::Adopt(fds[0]);
    if (!socket.ok()) {
      ADD_FAILURE() << socket.error().Text();
      return;
    }
    auto adopted = Connection::Adopt(std::move(*socket), protocol, false);
    if (!adopted.ok()) {
      ADD_FAILURE() << adopted.error().Text();
      return;
    }
    conn = std::move(*adopted);
  }
  ~Pair() {
    conn.reset();
    if (server >= 0) ::close(server);
  }
  /// Writes all of `bytes` as the server; false when the buffers are too small.
  bool Serve(const std::string& bytes) const {
    return ::send(server, bytes.data(), bytes.size(), MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
  }
};

net::WireRequest Request(const std::string& method) {
  return net::WireRequest{method, "https", "h", "/x", {}, std::nullopt};
}

// --- HTTP/2 frames, as a server sends them --------------------------------

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f = {static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  return f + payload;
}

std::string Word(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

/// The server's preface, an empty SETTINGS frame.
std::string Preface() { return Frame(kSettings, 0, 0, ""); }

/// A HEADERS frame whose only field is ":status" (HPACK: static name 8, a
/// literal value, not indexed).
std::string Head(std::uint32_t stream, const std::string& status, bool end = false) {
  return Frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), stream,
               std::string{0x08, static_cast<char>(status.size())} + status);
}

std::string Data(std::uint32_t stream, const std::string& data, bool end = false) {
  return Frame(kData, end ? kEndStream : 0, stream, data);
}

// What the answer does, and the text of the failure it brings: when the
// head is awaited, or when the body is read.
TEST(Connection, EachWayAnAnswerFailsHasItsText) {
  struct Case {
    const char* name;
    std::string protocol;
    std::string server;
    std::string at_send;  // "" when the head arrives
    std::string at_read;
  };
  const Case cases[] = {
      {"a stream reset before the answer", "h2", Preface() + Frame(kRstStream, 0, 1, Word(1)),
       "stream error: stream ID 1; PROTOCOL_ERROR; received from peer", ""},
      {"a stream reset after the head", "h2",
       Preface() + Head(1, "200") + Data(1, "{\"tok") + Frame(kRstStream, 0, 1, Word(2)), "",
       "stream error: stream ID 1; INTERNAL_ERROR; received from peer"},
      {"a GOAWAY that spares no stream", "h2",
       Preface() + Frame(kGoaway, 0, 0, Word(0) + Word(0) + "bye"),
       R"(http2: server sent GOAWAY and closed the connection; LastStreamID=0, ErrCode=NO_ERROR, debug="bye")",
       ""},
      {"a GOAWAY for an error, then the end", "h2",
       Preface() + Head(1, "200") + Frame(kGoaway, 0, 0, Word(1) + Word(11)), "",
       R"(http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=ENHANCE_YOUR_CALM, debug="")"},
      {"the end before the answer", "h2", Preface(), "unexpected EOF", ""},
      {"the end before the head", "http/1.1", "", "EOF", ""},
      {"the end inside the head", "http/1.1", "HTTP/1.1 200 OK\r\n", "unexpected EOF", ""},
      {"the end inside a sized body", "http/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "", "unexpected EOF"},
      {"a chunk size that is not hexadecimal", "http/1.1",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       "malformed HTTP response: bad chunk"},
      {"a status below 100", "http/1.1", "HTTP/1.1 070 Odd\r\n\r\n",
       "malformed HTTP status code \"070\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.protocol);
    ASSERT_TRUE(p.conn);
    ASSERT_TRUE(p.Serve(c.server));
    ::shutdown(p.server, SHUT_WR);
    const Context ctx;
    auto head = p.conn->Send(ctx, Request("POST"));
    if (!c.at_send.empty()) {
      ASSERT_FALSE(head.ok());
      EXPECT_EQ(head.error().Text(), c.at_send);
      continue;
    }
    ASSERT_TRUE(head.ok()) << head.error().Text();
    std::string body;
    Error err;
    while (!(err = p.conn->Read(body, 1024))) {
    }
    EXPECT_EQ(err.Text(), c.at_read);
  }
}

// What a failed request proves decides whether it may go again: under
// HTTP/1.1 only on a connection that carried an answer before, and with
// bytes of it sent, for a GET alone.
TEST(Connection, ARequestGoesAgainOnlyWhenTheServerProvablyNeverActedOnIt) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    bool reused;
    bool read_request;  // the server takes the request before it closes
    bool get, post;     // may go again
  };
  const Case cases[] = {
      {"closed before a fresh connection's request", false, false, false, false},
      {"closed before a reused connection's request left", true, false, true, true},
      {"closed after a reused connection's request came", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p("http/1.1");
    ASSERT_TRUE(p.conn);
    const Context ctx;
    if (c.reused) {
      ASSERT_TRUE(p.Serve(ok));
      ASSERT_TRUE(p.conn->Send(ctx, Request("GET")).ok());
      std::string body;
      while (!p.conn->Read(body, 16)) {
      }
      ASSERT_TRUE(p.conn->Finish());
    }
    if (c.read_request) {
      ::shutdown(p.server, SHUT_WR);  // the server's end of stream; it reads on
    } else {
      ::close(p.server);  // gone: a write fails before any byte leaves
      p.server = -1;
    }
    ASSERT_FALSE(p.conn->Send(ctx, Request("GET")).ok());
    EXPECT_EQ(p.conn->MaySendAgain("GET"), c.get);
    EXPECT_EQ(p.conn->MaySendAgain("POST"), c.post);
  }
}

// An HTTP/2 answer given up on may leave its connection for the next
// request, but a server that sends more of it than one window
// (ByteLimits::h2_window) is sending what nobody asked for: the connection
// is not read further and not used again.
TEST(Connection, AnIdleConnectionIsNotReadPastOneWindow) {
  const std::string chunk(16 * 1024, 'a');
  const std::size_t window = static_cast<std::size_t>(kByteLimits.h2_window);
  for (const std::size_t rest : {window / 2, window + 8 * chunk.size()}) {
    SCOPED_TRACE(rest);
    Pair p("h2");
    ASSERT_TRUE(p.conn);
    std::string server = Preface() + Head(1, "500");
    for (std::size_t sent = 0; sent < rest; sent += chunk.size()) server += Data(1, chunk);
    ASSERT_TRUE(p.Serve(server)) << "socket buffers too small for the case";
    const Context ctx;
    ASSERT_TRUE(p.conn->Send(ctx, Request("POST")).ok());
    std::string body;
    ASSERT_FALSE(p.conn->Read(body, chunk.size()));
    ASSERT_TRUE(p.conn->Finish());  // given up on: the stream is reset
    // Half a window of the answer's rest is within bounds; more than a
    // window is not.
    EXPECT_EQ(p.conn->StillOpen(), rest < window);
  }
}

}  // namespace
}  // namespace tovane::http::detail
