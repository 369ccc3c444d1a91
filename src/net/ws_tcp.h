#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/url.h"
#include "net/ws_socket.h"

namespace tovane::net::ws {

/// A TCP connection to `host`:`port`: name lookup, then each address in turn,
/// each attempt within the connect limit; TCP_NODELAY and keep-alive probes
/// every 30 seconds. When `ctx` ends the error is the context's own.
Result<std::unique_ptr<SocketConn>> DialTCP(const Context& ctx, const std::string& host, int port);

/// Asks the HTTP proxy on `conn` for a tunnel to `authority` ("host:port");
/// a 2xx answer with nothing after it is required.
Error ProxyConnect(const Context& ctx, SocketConn& conn, const URL& proxy,
                   const std::string& authority);

}  // namespace tovane::net::ws
