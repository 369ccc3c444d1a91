#include "net/dial.h"

#include "base/limits.h"
#include "base/quote.h"
#include "net/encoding.h"
#include "net/errors.h"
#include "net/http1.h"
#include "net/tcp.h"

namespace tovane::net {
namespace {

/// Asks the HTTP proxy on `conn` for a tunnel to `authority` ("host:port");
/// a 2xx answer with nothing after it is required.
Error ProxyConnect(const Context& ctx, SocketConn& conn, const URL& proxy,
                   const std::string& authority) {
  WireRequest request;
  request.method = "CONNECT";
  request.authority = authority;
  request.target = authority;
  if (auto credentials = ProxyAuthorization(proxy)) {
    request.headers.emplace_back("Proxy-Authorization", *credentials);
  }
  auto answer = RoundTrip(ctx, conn, request);
  if (!answer.ok()) {
    if (Error e = ContextFailure(ctx)) return e;
    return Wrap("proxyconnect tcp: ", answer.error());
  }
  const ResponseHead& head = answer->head;
  if (head.status < 200 || head.status > 299) {
    std::string text = "proxyconnect tcp: proxy refused the tunnel: ";
    text.append(std::to_string(head.status));
    if (!head.reason.empty()) text.append(" ").append(EscapeControls(head.reason));
    return NewError(text);
  }
  if (!answer->leftover.empty()) {
    return NewError("proxyconnect tcp: unexpected bytes after the proxy's CONNECT response");
  }
  return {};
}

}  // namespace

std::optional<std::string> ProxyAuthorization(const URL& proxy) {
  if (proxy.username.empty() && !proxy.has_password) return std::nullopt;
  return "Basic " + Base64(PercentDecode(proxy.username) + ":" + PercentDecode(proxy.password));
}

Result<DialedConn> DialURL(const Context& ctx, const URL& url, const std::optional<URL>& proxy,
                           const DialOptions& options) {
  TRY(const int target_port, DialPort(url));
  if (proxy && proxy->scheme != "http") {
    return NewError("proxyconnect tcp: unsupported proxy scheme " + Quote(proxy->scheme));
  }
  auto port = proxy ? DialPort(*proxy) : Result<int>(target_port);
  if (!port.ok()) return Wrap("proxyconnect tcp: ", port.error());
  auto dialed = DialTCP(ctx, proxy ? proxy->host : url.host, *port);
  if (!dialed.ok()) {
    if (proxy && ContextFailure(ctx).ok()) return Wrap("proxyconnect tcp: ", dialed.error());
    return dialed.error();
  }
  DialedConn out;
  out.conn = std::move(*dialed);
  SocketConn& conn = *out.conn;
  DoneCallback on_done = InterruptWhenDone(ctx, conn);
  const bool secure = url.OverTLS();
  if (proxy && (secure || options.tunnel_plain)) {
    const std::string authority = url.port.empty()
                                      ? url.Authority() + ":" + std::to_string(url.EffectivePort())
                                      : url.Authority();
    RETURN_IF_ERROR(ProxyConnect(ctx, conn, *proxy, authority));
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
