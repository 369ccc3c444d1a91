#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/beast_ws_conn.h"
#include "net/url.h"

namespace tovane::net::beastws {

/// A new TCP connection must be up within this.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
/// The TLS handshake on a new connection must finish within this.
inline constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
/// Idle time before, and interval between, TCP keep-alive probes.
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
/// The closing handshake: 5 s to send our close frame, 5 s for the peer's.
inline constexpr auto kCloseTimeout = std::chrono::seconds(10);
/// The tenth redirect answer ends the dial.
inline constexpr int kMaxRedirects = 10;
/// The largest frame this side sends; sizes the write buffer.
inline constexpr std::size_t kMaxOutgoingFrame = 32768;

/// Decides the proxy for a request to a URL (nullopt: go direct).
using ProxyDecider = std::function<Result<std::optional<URL>>(const URL&)>;

struct DialOptions {
  /// Extra headers of the upgrade request, in order (e.g. Authorization).
  std::vector<std::pair<std::string, std::string>> headers;
  /// Defaults to ProxyForURL over the process environment.
  ProxyDecider proxy_for;
  Clock::duration connect_timeout = kConnectTimeout;
  Clock::duration tls_handshake_timeout = kTlsHandshakeTimeout;
  Clock::duration close_timeout = kCloseTimeout;
};

/// Performs the opening handshake with `url` (ws, wss, http or https),
/// following redirects. `ctx` bounds the whole handshake and nothing after
/// it. Fails with "failed to WebSocket dial: <cause>"; when `ctx` ends
/// first, the innermost cause is the context's own error.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const DialOptions& options);

}  // namespace tovane::net::beastws
