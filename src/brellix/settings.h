#pragma once

#include <string>

#include "base/result.h"

namespace tovane::brellix {

/// The credentials of a run, read once from the environment.
struct Credentials {
  std::string apiKey;          // TOVANE_API_KEY, never empty
  std::string organizationID;  // TOVANE_ORGANIZATION_ID, may be empty
};

/// Reads TOVANE_API_KEY (required) and TOVANE_ORGANIZATION_ID (optional).
Result<Credentials> ReadCredentials();

/// TOVANE_REMOTE_ENDPOINT, or the built-in API base URL when unset or empty.
std::string ResolveEndpoint();

}  // namespace tovane::brellix
