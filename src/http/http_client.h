#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/dial_settings.h"
#include "net/header_list.h"
#include "net/url.h"

namespace tovane::http {

namespace detail {
class Connection;
class GzipDecoder;
struct PoolKey;
}  // namespace detail

using net::HeaderList;

/// A request for HttpClient::Do.
struct HttpRequest {
  std::string method;               ///< "GET", "POST", ...
  std::string url;                  ///< absolute http or https URL
  HeaderList headers;               ///< one entry per name; sent on every redirect hop
  std::optional<std::string> body;  ///< absent: no body (a POST then sends Content-Length 0)
};

/// A request that got no response: `Get "<url>": <cause>`. The cause stays
/// reachable, so Is(err, DeadlineExceeded()) works on a timed-out request.
class TransportError : public ErrorNode {
 public:
  TransportError(std::string method, std::string url, Error cause)
      : method_(std::move(method)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_.shared(); }

 private:
  std::string method_;
  std::string url_;
  Error cause_;
};

/// A response whose headers have arrived; the body is read on demand, still
/// bounded by the request's context, and a gzip-coded body is decoded as it
/// is read. Reading the body to its end returns the connection to the pool;
/// closing (or destroying) the response before that resets an HTTP/2 stream
/// and returns its connection, or drops an HTTP/1.1 connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const { return status_; }
  /// The first value of header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;

  /// Appends at least one and at most `max` bytes of the body to `out`,
  /// waiting as needed. Returns EndOfInput() at the end of the body, the
  /// context's error when it ends, or the transfer's failure.
  Error Read(std::string& out, std::size_t max);
  /// Releases the transfer; further reads return EndOfInput().
  void Close();

 private:
  friend class HttpClient;
  HttpResponse(std::unique_ptr<detail::Connection> conn, int status, HeaderList headers,
               std::unique_ptr<detail::PoolKey> key);
  /// Reads the body as it came; gives the connection back after its end.
  Error ReadRaw(std::string& out, std::size_t max);
  /// Ends the exchange and gives the connection back, when it is fit.
  void ReleaseConnection();

  std::unique_ptr<detail::Connection> conn_;  // carrying the answer until it is read or closed
  std::unique_ptr<detail::PoolKey> key_;      // where the connection goes back to
  std::unique_ptr<detail::GzipDecoder> gzip_;
  bool closed_ = false;  // read to its end, or closed
  int status_ = 0;
  HeaderList headers_;
};

/// Up to `limit` bytes of a body and how its reading ended.
struct BodyBytes {
  std::string data;
  bool truncated = false;  ///< the body went on beyond `limit` (not read further)
  Error error;             ///< a read failure (never EndOfInput()); data holds what came before
};

/// Reads the body to its end or to `limit` bytes, whichever comes first.
BodyBytes ReadBody(HttpResponse& response, std::size_t limit);

/// The HTTP client: connections dialled through net/ (each hop's proxy
/// chosen by the settings' rule, TLS verified against the shared trust
/// store), HTTP/2 where the server's TLS handshake picks it and HTTP/1.1
/// otherwise, redirects followed by net/redirect's rules. No overall timeout:
/// each request is bounded by its context. Thread-safe: each request holds
/// its connection alone until its body has been read. Every client keeps its
/// idle connections in the one pool of the process (keyed by origin, proxy
/// and trust).
class HttpClient {
 public:
  /// A client whose dials take `settings`: the product's one is Shared();
  /// a test makes its own to give another proxy rule.
  explicit HttpClient(net::DialSettings settings = {}) : settings_(std::move(settings)) {}

  /// The process-wide client, with the product's settings.
  static HttpClient& Shared();

  /// Sends `request` and waits for the response headers, following up to
  /// nine redirects. A URL that does not parse fails with the parser's error;
  /// every other failure without a response is a TransportError.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  /// Closes the idle connections of the pool, so that none is left open
  /// when nothing more will be asked (the tunnel, once its REST calls are
  /// done). Connections still carrying a response are not touched.
  void CloseIdleConnections();

 private:
  net::DialSettings settings_;
};

}  // namespace tovane::http
