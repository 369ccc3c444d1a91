#pragma once

// HTTP/1.1 on a connection, for every request this program sends that way:
// the REST calls, a proxy's CONNECT and the WebSocket upgrade. Requests are
// written with Beast's writer and answers read with Beast's parser, under one
// rule for informational answers and one bound on what is held unparsed.

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/header_list.h"
#include "net/socket_conn.h"
#include "net/wire_request.h"

namespace tovane::net {

/// The HTTP/1.1 bytes of `request`: the request line, Host (its authority),
/// the headers in order, Content-Length where SendsContentLength says so,
/// and the body.
std::string SerializeRequest(const WireRequest& request);

/// The head of an HTTP response.
struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;
};

/// Reads HTTP/1.1 responses from a connection: a final head, then its body
/// as the caller asks for it. Input is held unparsed only up to
/// ByteLimits::response_head, whatever part of the answer it belongs to.
/// The caller binds its context to the connection (InterruptWhenDone): a
/// read takes no deadline of its own, and `ctx` only names the failure of
/// one cut short.
class ResponseReader {
 public:
  explicit ResponseReader(SocketConn& conn);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  /// Reads the final answer's head. Informational answers (1xx) other than
  /// 101 are skipped, at most ByteLimits::informational_responses of them;
  /// 101 is final (the connection changes protocols). `no_body`: the answer
  /// to a HEAD request, which has none whatever its head says.
  Result<ResponseHead> ReadFinalHead(const Context& ctx, bool no_body = false);
  /// Appends at least one and at most `max` bytes (and at most
  /// ByteLimits::body_step) of the current response's body to `out`;
  /// EndOfInput() after its last byte. Chunked, sized and close-delimited
  /// bodies alike.
  Error ReadBody(const Context& ctx, std::string& out, std::size_t max);
  /// Whether the current response has been read to its end.
  bool Done() const;
  /// Whether the connection may carry another request once this response
  /// is done: its framing allows it and nothing more has arrived.
  bool Reusable() const;
  /// Whether any byte of an answer has arrived.
  bool ReceivedAny() const;
  /// The bytes read past what the parser has taken.
  std::string Leftover() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A final answer's head and the bytes that followed it.
struct HeadAndRest {
  ResponseHead head;
  std::string leftover;
};

/// Writes `request` on `conn` and reads the final answer's head, for an
/// exchange that ends with its head (a proxy's CONNECT, the WebSocket
/// upgrade). `ctx` must be bound to `conn`, as for ResponseReader.
Result<HeadAndRest> RoundTrip(const Context& ctx, SocketConn& conn, const WireRequest& request);

}  // namespace tovane::net
