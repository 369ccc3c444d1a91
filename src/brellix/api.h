#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tovane::brellix {

/// Asks the service whether `apiKey` is valid and which organization it
/// belongs to; returns that organization. Fails with a RemoteAuthError (403)
/// when `organizationID` is set and differs from it.
Result<std::string> VerifyCredentials(const Context& ctx, const std::string& apiKey,
                                      const std::string& organizationID,
                                      const std::string& endpoint);

/// Trades `apiKey` for a token that opens the tunnel to `workspaceID`.
Result<std::string> ExchangeWorkspaceToken(const Context& ctx, const std::string& apiKey,
                                           const std::string& organizationID,
                                           const std::string& workspaceID,
                                           const std::string& endpoint);

/// A workspace's ID and its URI (the host name SSH is given).
struct WorkspaceRef {
  std::string ID;
  std::string URI;
};

/// Resolves the sandbox host argument: without a dot it is a workspace ID
/// whose URI is fetched; with a dot it is a URI searched for in the list of
/// organization `pathOrgID` (the organization VerifyCredentials returned).
Result<WorkspaceRef> ResolveWorkspaceID(const Context& ctx, const std::string& pathOrgID,
                                        const std::string& host, const std::string& endpoint,
                                        const std::string& apiKey,
                                        const std::string& organizationID);

}  // namespace tovane::brellix
