#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/stream.h"

namespace tovane::proxy {

/// What the tunnel needs: the workspace's WebSocket URL and its token.
struct tunnelCreds {
  std::string wsURL;
  std::string token;  // never printed, logged or stored
};

/// "wss://<uri>:<port>/ssh": the tunnel URL of a workspace URI and a port,
/// the port always written in decimal and the URI verbatim.
std::string buildTunnelURL(const std::string& uri, std::int64_t port);

/// Forms the tunnel URL from a workspace URI and a port: buildTunnelURL, or
/// a test's formatter.
using TunnelURLFormatter = std::function<std::string(const std::string& uri, std::int64_t port)>;

/// Verify → resolve workspace → exchange token → `tunnelURL`, strictly in order.
Result<tunnelCreds> resolveTunnelCredentials(const Context& ctx, const std::string& host,
                                             const std::string& apiKey,
                                             const std::string& organizationID,
                                             std::int64_t port, const std::string& endpoint,
                                             const TunnelURLFormatter& tunnelURL = buildTunnelURL);

/// The whole connection on any pair of streams, which must stay valid for as
/// long as the process runs (see runBinaryBridgeIO).
Error proxyConnectIO(const Context& ctx, const std::string& host, const std::string& apiKey,
                     const std::string& organizationID, std::int64_t port,
                     const std::string& endpoint, InputStream& in, OutputStream& out,
                     const TunnelURLFormatter& tunnelURL = buildTunnelURL);

/// The whole connection on standard input and standard output.
Error proxyConnect(const Context& ctx, const std::string& host, const std::string& apiKey,
                   const std::string& organizationID, std::int64_t port,
                   const std::string& endpoint);

}  // namespace tovane::proxy
