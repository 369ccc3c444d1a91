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

/// Formats the tunnel URL from a workspace URI and a port. Replaceable (tests).
extern std::function<std::string(const std::string& uri, std::int64_t port)> buildTunnelURL;

/// Verify → resolve workspace → exchange token → build URL, strictly in order.
Result<tunnelCreds> resolveTunnelCredentials(const Context& ctx, const std::string& host,
                                             const std::string& apiKey,
                                             const std::string& organizationID,
                                             std::int64_t port, const std::string& endpoint);

/// The whole connection on any pair of streams, which must stay valid for as
/// long as the process runs (see runBinaryBridgeIO).
Error proxyConnectIO(const Context& ctx, const std::string& host, const std::string& apiKey,
                     const std::string& organizationID, std::int64_t port,
                     const std::string& endpoint, InputStream& in, OutputStream& out);

/// The whole connection on standard input and standard output.
Error proxyConnect(const Context& ctx, const std::string& host, const std::string& apiKey,
                   const std::string& organizationID, std::int64_t port,
                   const std::string& endpoint);

}  // namespace tovane::proxy
