#include "brellix/api.h"
#include "brellix/errors.h"
#include "brellix/records.h"
#include "brellix/request.h"

namespace tovane::brellix {
namespace {

constexpr std::string_view kVerifyPath = "/orvanta/v1beta/workspace-tokens:verifyKey";

}  // namespace

Result<std::string> VerifyCredentials(const Context& ctx, const std::string& apiKey,
                                      const std::string& organizationID,
                                      const std::string& endpoint) {
  const std::string url = endpoint + std::string(kVerifyPath);
  const ScopedContext deadline = WithTimeout(ctx, RequestTimeout());
  // Declared after the deadline: the body is closed before it is released.
  TRY(net::HttpResponse response,
      doRequest(deadline, "POST", url, std::nullopt, apiKey, organizationID));
  RETURN_IF_ERROR(checkResponse(response, url));

  auto doc = json::ReadFirstValue(response, kMaxResponseBodyBytes);
  verifyKeyResponse body;
  if (!doc.ok() || !Decode(*doc, body)) {
    return NewRemoteNetworkError("Unexpected non-JSON response from " + endpoint);
  }
  if (body.OrganizationID.empty()) {
    return NewRemoteNetworkError("Missing organizationId in verify response from " + endpoint);
  }
  if (!organizationID.empty() && organizationID != body.OrganizationID) {
    return NewRemoteAuthError("The server resolved organization " + body.OrganizationID +
                                  ", but you signed in to " + organizationID +
                                  ". Run `tovane`, sign in again, and pick the organization.",
                              403);
  }
  return body.OrganizationID;
}

}  // namespace tovane::brellix
