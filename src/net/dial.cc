#include "net/dial.h"

#include <functional>
#include <string_view>

#include "base/limits.h"
#include "base/quote.h"
#include "net/encoding.h"
#include "net/errors.h"
#include "net/http1.h"
#include "net/socks5.h"
#include "net/tcp.h"

namespace tovane::net {
namespace {

/// Opens the tunnel on a connection to the proxy. `connect_deadline` ends
/// the connect limit that the proxy's TCP dial began. Failures come without
/// the "proxyconnect tcp: " of DialURL.
using OpenTunnel =
    std::function<Error(const Context& ctx, SocketConn& conn, Clock::time_point connect_deadline)>;

/// Makes the opening of a tunnel to `host`:`port` through `proxy`: what it
/// will send is checked before the proxy is dialled.
using PrepareTunnel = Result<OpenTunnel> (*)(const URL& proxy, const std::string& host, int port);

/// Asks the HTTP proxy on `conn` for a tunnel to `authority` ("host:port");
/// a 2xx answer with nothing after it is required. Bounded by the caller's
/// context alone, as a request is.
Error ProxyConnect(const Context& ctx, SocketConn& conn, const URL& proxy,
                   const std::string& authority) {
  WireRequest request;
  request.method = "CONNECT";
  request.authority = authority;
  request.target = authority;
  if (auto credentials = ProxyAuthorization(proxy)) {
    request.headers.emplace_back("Proxy-Authorization", *credentials);
  }
  TRY(const HeadAndRest answer, RoundTrip(ctx, conn, request));
  const ResponseHead& head = answer.head;
  if (head.status < 200 || head.status > 299) {
    std::string text = "proxy refused the tunnel: ";
    text.append(std::to_string(head.status));
    if (!head.reason.empty()) text.append(" ").append(EscapeControls(head.reason));
    return NewError(text);
  }
  if (!answer.leftover.empty()) {
    return NewError("unexpected bytes after the proxy's CONNECT response");
  }
  return {};
}

Result<OpenTunnel> PrepareConnect(const URL& proxy, const std::string& host, int port) {
  URL target;
  target.host = host;
  const std::string authority = target.Authority() + ":" + std::to_string(port);
  return OpenTunnel([proxy, authority](const Context& ctx, SocketConn& conn, Clock::time_point) {
    return ProxyConnect(ctx, conn, proxy, authority);
  });
}

// The SOCKS5 exchange counts as part of the connection to the proxy, within
// the connect limit of its TCP dial.
Result<OpenTunnel> PrepareSocks5(const URL& proxy, const std::string& host, int port) {
  TRY(Socks5Handshake plan, PlanSocks5(proxy, host, port));
  return OpenTunnel([plan = std::move(plan)](const Context& ctx, SocketConn& conn,
                                             Clock::time_point connect_deadline) {
    return RunSocks5(ctx, conn, plan, connect_deadline);
  });
}

/// What each kind of proxy URL means: one row per scheme.
struct ProxyKind {
  std::string_view scheme;
  int default_port;
  /// TLS to the proxy itself (verified by its host name, ALPN http/1.1 only),
  /// and the tunnel inside it.
  bool tls;
  /// It takes a plain HTTP request in absolute form (an HTTP proxy); other
  /// kinds tunnel a plain target too.
  bool forwards_plain;
  PrepareTunnel prepare;
};

constexpr int kHttpProxyPort = 80;
constexpr int kHttpsProxyPort = 443;
constexpr int kSocksPort = 1080;

// socks5h asks the proxy to look the target's name up; so does socks5 here,
// which sends names as they are too.
constexpr ProxyKind kProxyKinds[] = {
    {"http", kHttpProxyPort, false, true, PrepareConnect},
    {"https", kHttpsProxyPort, true, true, PrepareConnect},
    {"socks5", kSocksPort, false, false, PrepareSocks5},
    {"socks5h", kSocksPort, false, false, PrepareSocks5},
};

const ProxyKind* FindProxyKind(std::string_view scheme) {
  for (const ProxyKind& kind : kProxyKinds) {
    if (kind.scheme == scheme) return &kind;
  }
  return nullptr;
}

/// `e` as a failure on the way to the proxy, unless the context ended.
Error ProxyFailure(const Context& ctx, Error e) {
  if (Error c = ContextFailure(ctx)) return c;
  return Wrap("proxyconnect tcp: ", std::move(e));
}

}  // namespace

std::optional<std::string> ProxyAuthorization(const URL& proxy) {
  if (proxy.username.empty() && !proxy.has_password) return std::nullopt;
  return "Basic " + Base64(PercentDecode(proxy.username) + ":" + PercentDecode(proxy.password));
}

Error UnsupportedProxyScheme(const std::string& scheme) {
  return NewError("proxyconnect tcp: unsupported proxy scheme " + Quote(scheme));
}

Result<DialedConn> DialURL(const Context& ctx, const URL& url, const std::optional<URL>& proxy,
                           const DialOptions& options) {
  TRY(const int target_port, DialPort(url));
  const bool secure = url.OverTLS();
  const ProxyKind* kind = nullptr;
  int port = target_port;
  OpenTunnel open;
  if (proxy) {
    kind = FindProxyKind(proxy->scheme);
    if (!kind) return UnsupportedProxyScheme(proxy->scheme);
    auto proxy_port = proxy->port.empty() ? Result<int>(kind->default_port) : DialPort(*proxy);
    if (!proxy_port.ok()) return Wrap("proxyconnect tcp: ", proxy_port.error());
    port = *proxy_port;
    if (secure || options.tunnel_plain || !kind->forwards_plain) {
      auto prepared = kind->prepare(*proxy, url.host, target_port);
      if (!prepared.ok()) return Wrap("proxyconnect tcp: ", prepared.error());
      open = std::move(*prepared);
    }
  }
  const auto connect_deadline = Clock::now() + CurrentTimeLimits().connect;
  auto dialed = DialTCP(ctx, proxy ? proxy->host : url.host, port);
  if (!dialed.ok()) {
    if (proxy && ContextFailure(ctx).ok()) return Wrap("proxyconnect tcp: ", dialed.error());
    return dialed.error();
  }
  DialedConn out;
  out.conn = std::move(*dialed);
  SocketConn& conn = *out.conn;
  DoneCallback on_done = InterruptWhenDone(ctx, conn);
  if (kind && kind->tls) {
    const auto deadline = Clock::now() + CurrentTimeLimits().tls_handshake;
    if (Error e = conn.StartTLS(proxy->host, deadline, {"http/1.1"}, options.trust)) {
      return ProxyFailure(ctx, e);
    }
  }
  if (open) {
    if (Error e = open(ctx, conn, connect_deadline)) return ProxyFailure(ctx, e);
  } else if (proxy) {
    out.via_proxy = true;
  }
  if (secure) {
    // The handshake's own limit; the context ends it too, through `on_done`.
    const auto deadline = Clock::now() + CurrentTimeLimits().tls_handshake;
    if (Error e = conn.StartTLS(url.host, deadline, options.alpn, options.trust)) {
      if (Error c = ContextFailure(ctx)) return c;
      return e;
    }
    out.protocol = conn.alpn_protocol();
  }
  return out;
}

}  // namespace tovane::net
