#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/wire.h"
#include "net/header_list.h"
#include "net/tls_socket.h"

namespace tovane::http::detail {

/// HTTP/2 (RFC 9113) on a connection whose TLS handshake chose "h2", with
/// libnghttp2 doing the framing: one stream at a time, each one request and
/// its answer. The connection preface, SETTINGS and the first request leave
/// together; the windows are large enough that no answer waits for a
/// WINDOW_UPDATE. Every wait ends with the caller's context; the caller
/// interrupts the socket when the context ends.
class Http2Session {
 public:
  /// Starts the session on `conn`, which must outlive it.
  static Result<std::unique_ptr<Http2Session>> Start(net::SocketConn& conn);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  /// Sends `request` on a new stream and waits for the final answer's head
  /// (informational answers are skipped).
  Error Send(const Context& ctx, const WireRequest& request);
  int status() const;
  const net::HeaderList& headers() const;
  /// Appends at least one and at most `max` bytes of the answer's body to
  /// `out`; EndOfInput() once the server has ended the stream, even if it
  /// resets the stream after that.
  Error ReadBody(const Context& ctx, std::string& out, std::size_t max);
  /// Whether the body has been read to its end (nothing left to hand out,
  /// and the server has ended the stream).
  bool BodyDone() const;
  /// Gives up on the answer: the stream is reset (CANCEL), and the
  /// connection may carry other streams.
  void Cancel();
  /// Whether the last stream is over and the connection may carry another.
  bool Reusable() const;
  /// Takes whatever has arrived on the idle connection without waiting;
  /// false when the connection has ended or may no longer be used.
  bool StillOpen();

  struct State;

 private:
  explicit Http2Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovane::http::detail
