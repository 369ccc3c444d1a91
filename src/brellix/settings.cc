/*
 * Reads the run's credentials and API endpoint from the environment, treating an unset variable
 * the same as an empty one.
 */
#include "brellix/settings.h"

#include <cstdlib>

#include "base/build_config.h"

namespace tovane::brellix {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<Credentials> ReadCredentials() {
  Credentials c;
  c.apiKey = Getenv("TOVANE_API_KEY");
  // Only the key is checked; the organization ID may stay empty.
  if (c.apiKey.empty()) return NewError("TOVANE_API_KEY environment variable is not set");
  c.organizationID = Getenv("TOVANE_ORGANIZATION_ID");
  return c;
}

std::string ResolveEndpoint() {
  std::string e = Getenv("TOVANE_REMOTE_ENDPOINT");
  return e.empty() ? std::string(build::kApiBaseURL) : e;
}

}  // namespace tovane::brellix
