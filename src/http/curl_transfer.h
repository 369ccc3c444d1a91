#pragma once

// Internal to the HTTP client: one libcurl transfer driven through the
// process-wide multi handle. libcurl itself stays out of this header.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/http_client.h"
#include "net/tls_trust.h"

namespace tovane::http::detail {

/// Everything one hop needs; already validated by the client.
struct HopRequest {
  std::string method;
  std::string url;
  bool tls = false;    ///< https target
  bool http1 = false;  ///< HTTP/1.1 only, even where the server offers HTTP/2
  HeaderList headers;  ///< sent as given
  std::optional<std::string> body;
  std::string proxy;  ///< proxy URL, or "" to go direct
  net::TrustPaths trust;
};

struct TransferState;

/// One request on the shared connection pool. Not thread-safe by itself:
/// one caller drives it at a time (the pool's lock covers the rest).
class Transfer {
 public:
  static Result<std::unique_ptr<Transfer>> Start(HopRequest hop);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Waits for the headers of the final (non-1xx) response. Fails with the
  /// context's error, a dial timeout or libcurl's description.
  Error AwaitHeaders(const Context& ctx);
  int status() const;
  HeaderList headers() const;
  /// Whether libcurl dropped the answer's body: the server answered over
  /// HTTP/2 before it had read the request body and reset the stream
  /// (RST_STREAM NO_ERROR, which RFC 9113 8.1 allows), and libcurl 7.88
  /// discards the DATA that arrives together with such a reset and then
  /// fails the unfinished upload with "stream N closed". Over HTTP/2 it waits
  /// for the body to begin or the transfer to end; fails with the context's
  /// error or a dial limit.
  Result<bool> BodyDroppedByReset(const Context& ctx);

  /// Appends up to `max` body bytes (at least one); EndOfInput() at the end.
  Error Read(const Context& ctx, std::string& out, std::size_t max);

 private:
  explicit Transfer(std::unique_ptr<TransferState> state);
  std::unique_ptr<TransferState> state_;
};

/// Closes the pooled connections, unless a transfer is under way.
void DropIdleConnections();

/// Loads libcurl and sets up the pool, if that has not happened yet.
void StartEngine();

}  // namespace tovane::http::detail
