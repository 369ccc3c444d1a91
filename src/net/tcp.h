#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/socket_conn.h"
#include "net/url.h"

namespace tovane::net {

/// Highest TCP port.
inline constexpr int kMaxPort = 65535;

/// Keep-alive probes on every connection: idle time before the first, and
/// the interval between them.
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);

/// The port a dial to `url` goes to: its own, or its scheme's default. One
/// outside 0 to kMaxPort fails ("dial tcp: address 85536: invalid port")
/// instead of reaching the port it would wrap around to.
Result<int> DialPort(const URL& url);

/// A TCP connection to `host`:`port` (0 to kMaxPort): name lookup (none for
/// an address literal), then the addresses raced as RFC 8305 does ("happy
/// eyeballs"): those of the first address's family one after another, the
/// other family's joining 300 ms after the first attempt began or as soon as
/// the first family has failed; the first connection wins and the other
/// attempts are closed. The connect limit is spread over a family's addresses
/// (at least 2 s each, if there is that much left), so one dead address cannot
/// take it all. TCP_NODELAY and keep-alive probes every 30 seconds. When every
/// address fails the error is the first family's first one ("dial tcp
/// 127.0.0.1:9: connect: connection refused"); when `ctx` ends, at once, the
/// context's own.
Result<std::unique_ptr<SocketConn>> DialTCP(const Context& ctx, const std::string& host, int port);

}  // namespace tovane::net
