#pragma once

// Internal to the HTTP client: how one connection carries requests. The
// connection picks the protocol once, when the TLS handshake has told which
// one the server speaks, and holds it for its whole life.

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/http1.h"
#include "net/socket_conn.h"
#include "net/wire_request.h"

namespace tovane::http::detail {

/// What a failed Send proves about its request.
enum class Delivery {
  /// The server may have acted on it: it is never sent again.
  kMaybeProcessed,
  /// The protocol proves the server did not process it: HTTP/2's
  /// REFUSED_STREAM, or a stream above the last one a GOAWAY still serves
  /// (RFC 9113 8.7); under HTTP/1.1, a reused connection that was found
  /// closed before any byte of the request left.
  kNotProcessed,
  /// Under HTTP/1.1, a reused connection ended before any byte of the
  /// answer arrived: most likely closed by the server while idle, but the
  /// request did leave, so only a GET may go again.
  kNoAnswer,
};

/// One protocol's operations on a connection, one request at a time: a
/// request and its answer's head, then the body as the caller reads it.
/// The caller binds its context to the socket for the whole exchange
/// (net::InterruptWhenDone); `ctx` here names the failure of a wait it cut
/// short and takes no part in the waiting.
class Protocol {
 public:
  virtual ~Protocol() = default;

  /// Sends `request` and waits for the final answer's head (informational
  /// answers skipped). After a failure, delivery() tells what it proves.
  virtual Result<net::ResponseHead> Send(const Context& ctx, const net::WireRequest& request) = 0;
  /// What the last failed Send proves about its request.
  virtual Delivery delivery() const = 0;
  /// Appends at least one and at most `max` bytes of the body as it came
  /// (any content coding kept); EndOfInput() after the last.
  virtual Error ReadBody(const Context& ctx, std::string& out, std::size_t max) = 0;
  /// Whether the whole body has been handed out, as far as what has arrived
  /// tells, without waiting for more.
  virtual bool BodyDone() const = 0;
  /// Gives up on the rest of the answer (HTTP/2 resets the stream).
  virtual void Abandon() = 0;
  /// Whether the connection may carry another request: the last answer is
  /// over (read to its end, or abandoned where the protocol allows it) and
  /// nothing has made the connection unfit.
  virtual bool Reusable() const = 0;
  /// Takes whatever has arrived on the idle connection without waiting;
  /// false when the connection has ended or may no longer be used.
  virtual bool StillOpen() = 0;
};

/// HTTP/1.1 on `socket` (net/http1), which must outlive it.
std::unique_ptr<Protocol> NewHttp1(net::SocketConn& socket);

/// HTTP/2 on `socket` (libnghttp2), which must outlive it; the connection
/// preface and SETTINGS leave with the first request.
Result<std::unique_ptr<Protocol>> NewHttp2(net::SocketConn& socket);

}  // namespace tovane::http::detail
