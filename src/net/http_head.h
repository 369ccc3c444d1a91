#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/header_list.h"
#include "net/tls_socket.h"

namespace tovane::net {

/// The most a response's head may take (status line and fields); beyond it
/// the answer fails with "response headers too large". Heads are small; this
/// bounds what a hostile answer can make us hold.
inline constexpr std::size_t kMaxResponseHeadBytes = 64 * 1024;

/// The head of an HTTP response and the bytes that followed it.
struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string leftover;
};

/// Reads HTTP/1.1 responses from a connection with Beast's parser: a head,
/// then its body as the caller asks for it. Every wait ends with `ctx`
/// (its end or its deadline fails the read with the context's own error).
class ResponseReader {
 public:
  explicit ResponseReader(SocketConn& conn);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  /// Reads the next response's head; `leftover` is left empty (the bytes
  /// after it stay with the reader, see Leftover()). `no_body`: the answer
  /// to a HEAD request, which has none whatever its head says.
  Result<ResponseHead> ReadHead(const Context& ctx, bool no_body = false);
  /// Appends at least one and at most `max` bytes of the current response's
  /// body to `out`; EndOfInput() after its last byte. Chunked, sized and
  /// close-delimited bodies alike.
  Error ReadBody(const Context& ctx, std::string& out, std::size_t max);
  /// Whether the current response has been read to its end.
  bool Done() const;
  /// Whether the connection may carry another request once this response
  /// is done: its framing allows it and nothing more has arrived.
  bool Reusable() const;
  /// The bytes read past what the parser has taken.
  std::string Leftover() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Sends `request` and reads the response head, under `ctx`; `leftover`
/// holds the bytes that followed the head.
Result<ResponseHead> ExchangeHead(const Context& ctx, SocketConn& conn, const std::string& request);

/// The context's error when it has ended or its deadline has passed.
Error ContextFailure(const Context& ctx);

/// The error of a failed read or write on `conn`'s socket under `ctx`.
Error IoFailure(const Context& ctx, const IoResult& r);

}  // namespace tovane::net
