#include "net/dial.h"

#include "base/quote.h"
#include "base/time_limits.h"
#include "net/http_head.h"
#include "net/tcp.h"

namespace tovane::net {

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
  DoneCallback on_done = ctx.OnDone([&conn] { conn.Interrupt(); });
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
    auto deadline = Clock::now() + CurrentTimeLimits().tls_handshake;
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    if (Error e = conn.StartTLS(url.host, deadline, options.alpn)) {
      if (Error c = ContextFailure(ctx)) return c;
      return e;
    }
    out.protocol = conn.alpn_protocol();
  }
  return out;
}

}  // namespace tovane::net
