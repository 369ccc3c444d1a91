// A server's bytes as the REST client reads them: the first input byte picks
// HTTP/1.1 (even) or HTTP/2 (odd, after a valid server preface), the rest is
// what the server sends, then the end of its stream. The client sends its
// request, reads the head and then the body (gzip-decoded when so coded) up
// to a limit. It must end with an answer or one error, never hold more than
// the input brought, and keep to what it returned.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/quote.h"
#include "base/text.h"
#include "check.h"
#include "http/connection.h"
#include "http/gzip.h"
#include "net/socket_conn.h"

namespace {

namespace detail = tovane::http::detail;

/// Decoded body bytes read at most.
constexpr std::size_t kBodyLimit = 1 << 20;
/// Socket buffers large enough that neither side's writes wait.
constexpr int kBufferBytes = 1 << 20;

/// An empty SETTINGS frame: the server's connection preface.
constexpr char kServerPreface[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

bool GzipCoded(const tovane::net::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (tovane::AsciiLower(name) == "content-encoding" && tovane::AsciiLower(value) == "gzip") {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const bool h2 = data[0] & 1;
  std::string server(reinterpret_cast<const char*>(data + 1), size - 1);
  if (h2) server.insert(0, kServerPreface, sizeof kServerPreface);
  const auto input = [&] { return "server: " + tovane::Quote(server); };

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  }
  FUZZ_CHECK(::write(fds[1], server.data(), server.size()) == static_cast<ssize_t>(server.size()),
             "write to the socket pair");
  ::shutdown(fds[1], SHUT_WR);
  auto sock = tovane::net::SocketConn::Adopt(fds[0]);
  FUZZ_CHECK(sock.ok(), sock.error().Text());
  auto conn = detail::Connection::Adopt(std::move(*sock), h2 ? "h2" : "http/1.1", false);
  FUZZ_CHECK(conn.ok(), conn.error().Text());

  const tovane::Context ctx;
  const tovane::net::WireRequest request{
      "POST", "https", "h", "/x", {{"Authorization", "Bearer k"}}, std::string("{}")};
  detail::Connection& c = **conn;
  auto head = c.Send(ctx, request);
  if (!head.ok()) {
    FUZZ_CHECK(!head.error().Text().empty(), input());
    ::close(fds[1]);
    return 0;
  }
  FUZZ_CHECK(head->status >= 100 && head->status <= 999, input());
  FUZZ_CHECK(head->status < 100 || head->status >= 200 || head->status == 101, input());

  std::string raw;  // the body as it came
  auto read_raw = [&](std::string& out, std::size_t max) {
    const std::size_t before = out.size();
    tovane::Error err = c.Read(out, max);
    FUZZ_CHECK(out.size() - before <= max, input());
    FUZZ_CHECK(err || out.size() > before, input() + "\nno bytes and no error");
    raw.append(out, before);
    return err;
  };
  std::string body;
  tovane::Error err;
  detail::GzipDecoder gzip;
  const bool coded = GzipCoded(head->headers);
  while (body.size() < kBodyLimit) {
    const std::size_t before = body.size();
    err = coded ? gzip.Read(read_raw, body, kBodyLimit - body.size())
                : read_raw(body, kBodyLimit - body.size());
    if (err) break;
    FUZZ_CHECK(body.size() > before, input() + "\nno bytes and no error");
  }
  FUZZ_CHECK(raw.size() <= server.size(), input() + "\nmore body than the server sent");
  if (err && err != tovane::EndOfInput()) FUZZ_CHECK(!err.Text().empty(), input());
  if (err && err != tovane::EndOfInput() && !coded) {
    // A failed read of the connection stays failed.
    std::string more;
    FUZZ_CHECK(c.Read(more, 16) && more.empty(), input());
  }
  (void)c.Finish();  // whatever it says, nothing is left to read
  ::close(fds[1]);
  return 0;
}
