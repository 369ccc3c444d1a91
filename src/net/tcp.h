#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/tls_socket.h"
#include "net/url.h"

namespace tovane::net {

/// Highest TCP port.
inline constexpr int kMaxPort = 65535;

/// The port a dial to `url` goes to: its own, or its scheme's default. One
/// outside 0 to kMaxPort fails ("dial tcp: address 85536: invalid port")
/// instead of reaching the port it would wrap around to.
Result<int> DialPort(const URL& url);

/// A TCP connection to `host`:`port` (0 to kMaxPort): name lookup, then each address in turn,
/// each attempt within the connect limit; TCP_NODELAY and keep-alive probes
/// every 30 seconds. When `ctx` ends the error is the context's own.
Result<std::unique_ptr<SocketConn>> DialTCP(const Context& ctx, const std::string& host, int port);

/// The Proxy-Authorization value (Basic) for the user information of
/// `proxy`, or nullopt when it has none.
std::optional<std::string> ProxyAuthorization(const URL& proxy);

/// Asks the HTTP proxy on `conn` for a tunnel to `authority` ("host:port");
/// a 2xx answer with nothing after it is required.
Error ProxyConnect(const Context& ctx, SocketConn& conn, const URL& proxy,
                   const std::string& authority);

}  // namespace tovane::net
