#pragma once

// The two lookups behind ResolveWorkspaceID; internal to the API client.

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tovane::brellix {

/// The URI of workspace `workspaceID` in organization `pathOrgID`.
Result<std::string> fetchWorkspaceByID(const Context& ctx, const std::string& pathOrgID,
                                       const std::string& workspaceID, const std::string& endpoint,
                                       const std::string& apiKey,
                                       const std::string& organizationID);

/// The ID of the first workspace in the organization's list whose URI is
/// `workspaceURI`, byte for byte, walking the list page by page.
Result<std::string> findWorkspaceIDByURI(const Context& ctx, const std::string& pathOrgID,
                                         const std::string& workspaceURI,
                                         const std::string& endpoint, const std::string& apiKey,
                                         const std::string& organizationID);

}  // namespace tovane::brellix
