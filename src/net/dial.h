#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/socket_conn.h"
#include "net/trust_paths.h"
#include "net/url.h"

namespace tovane::net {

/// How DialURL connects.
struct DialOptions {
  /// Application protocols offered in the TLS handshake, most wanted first;
  /// empty: none offered.
  std::vector<std::string> alpn;
  /// Whom a secure target's certificate is verified against: read once per
  /// call or dial by the caller (TrustFromEnvironment).
  TrustPaths trust;
  /// Whether a plain (not TLS) target is reached through an HTTP(S) proxy's
  /// CONNECT tunnel too. The WebSocket does so; a plain HTTP request goes to
  /// such a proxy itself instead, with its URL in absolute form. A SOCKS5
  /// proxy forwards no requests: through it every target is tunnelled.
  bool tunnel_plain = true;
};

/// A connection made by DialURL.
struct DialedConn {
  std::unique_ptr<SocketConn> conn;
  /// The application protocol the server chose in the TLS handshake, or "".
  std::string protocol;
  /// Whether `conn` leads to an HTTP(S) proxy itself (a plain target not
  /// tunnelled), which takes requests in absolute form.
  bool via_proxy = false;
};

/// Connects to `url`, directly or through `proxy`: the TCP dial within the
/// connect limit, then the tunnel through the proxy and, for a secure
/// scheme, the TLS handshake within the handshake limit. `ctx` ends every
/// step at once with its own error.
///
/// Proxies by scheme (a missing port is the scheme's default):
/// - http:// (80): CONNECT, Proxy-Authorization from the URL's user
///   information; bounded by `ctx`, as a request is;
/// - https:// (443): the same inside TLS to the proxy, verified against
///   `options.trust` by the proxy's host name or address, ALPN http/1.1
///   only; the target's TLS then runs inside the proxy's;
/// - socks5:// and socks5h:// (1080): SOCKS5, with the URL's user name and
///   password when it has them, the target sent by name (or as an address
///   literal); within the connect limit, which covers the SOCKS5 exchange.
/// An HTTP(S) proxy takes a plain target's requests itself unless
/// `options.tunnel_plain`; a SOCKS5 proxy always tunnels. Failures on the way
/// to the proxy read "proxyconnect tcp: <cause>"; an unknown scheme fails
/// before anything is sent (UnsupportedProxyScheme).
Result<DialedConn> DialURL(const Context& ctx, const URL& url, const std::optional<URL>& proxy,
                           const DialOptions& options);

/// The failure of a proxy URL whose scheme no dial speaks: one text, for
/// HTTPS_PROXY and HTTP_PROXY, the REST calls and the tunnel alike.
Error UnsupportedProxyScheme(const std::string& scheme);

/// The Proxy-Authorization value (Basic) for the user information of
/// `proxy`, or nullopt when it has none: for CONNECT, and for a plain
/// request that goes to the proxy itself.
std::optional<std::string> ProxyAuthorization(const URL& proxy);

}  // namespace tovane::net
