#pragma once

#include <string>

#include "base/result.h"

namespace tovane::brellix {

/// The credentials of a run, read once from the environment. With the
/// endpoint they are the three settings that travel down to every API call
/// as three strings. The operations of api.h and proxy/tunnel.h keep the
/// orders they are known by (apiKey always before organizationID); every
/// other function takes them as apiKey, organizationID, endpoint.
struct Credentials {
  std::string apiKey;          // TOVANE_API_KEY, never empty
  std::string organizationID;  // TOVANE_ORGANIZATION_ID, may be empty
};

/// Reads TOVANE_API_KEY (required) and TOVANE_ORGANIZATION_ID (optional).
Result<Credentials> ReadCredentials();

/// TOVANE_REMOTE_ENDPOINT, or the built-in API base URL when unset or empty.
std::string ResolveEndpoint();

}  // namespace tovane::brellix
