#include "proxy/tunnel.h"

#include <unistd.h>

#include "brellix/api.h"
#include "http/http_client.h"
#include "proxy/bridge.h"

namespace tovane::proxy {

std::string buildTunnelURL(const std::string& uri, std::int64_t port) {
  return "wss://" + uri + ":" + std::to_string(port) + "/ssh";
}

Result<tunnelCreds> resolveTunnelCredentials(const Context& ctx, const std::string& host,
                                             const std::string& apiKey,
                                             const std::string& organizationID, std::int64_t port,
                                             const std::string& endpoint,
                                             const TunnelURLFormatter& tunnelURL) {
  // The verified organization goes into the lookup paths; the one from the
  // environment keeps feeding the organization header of every call.
  TRY(std::string verifiedOrg, brellix::VerifyCredentials(ctx, apiKey, organizationID, endpoint));
  TRY(brellix::WorkspaceRef ws,
      brellix::ResolveWorkspaceID(ctx, verifiedOrg, host, endpoint, apiKey, organizationID));
  TRY(std::string token,
      brellix::ExchangeWorkspaceToken(ctx, apiKey, organizationID, ws.ID, endpoint));
  return tunnelCreds{tunnelURL(ws.URI, port), std::move(token)};
}

Error proxyConnectIO(const Context& ctx, const std::string& host, const std::string& apiKey,
                     const std::string& organizationID, std::int64_t port,
                     const std::string& endpoint, InputStream& in, OutputStream& out,
                     const TunnelURLFormatter& tunnelURL) {
  auto creds = resolveTunnelCredentials(ctx, host, apiKey, organizationID, port, endpoint, tunnelURL);
  // Nothing asks the API anything more: its connection is not left idle
  // for the whole session.
  http::HttpClient::Shared().CloseIdleConnections();
  if (!creds.ok()) return creds.error();
  return runBinaryBridgeIO(ctx, creds->wsURL, creds->token, in, out);
}

Error proxyConnect(const Context& ctx, const std::string& host, const std::string& apiKey,
                   const std::string& organizationID, std::int64_t port,
                   const std::string& endpoint) {
  // For the life of the process: a pump may still sit in a read of standard
  // input or a write to standard output after the bridge has returned.
  static FdInputStream* const in = new FdInputStream(STDIN_FILENO);
  static FdOutputStream* const out = new FdOutputStream(STDOUT_FILENO);
  return proxyConnectIO(ctx, host, apiKey, organizationID, port, endpoint, *in, *out);
}

}  // namespace tovane::proxy
