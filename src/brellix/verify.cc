/*
 * Confirms an API key with one POST to the verify path and returns the organization the server
 * resolves for it, checking that organization against the one signed in to.
 */
#include "base/quote.h"
#include "brellix/api.h"
#include "brellix/errors.h"
#include "brellix/record_request.h"

namespace tovane::brellix {
namespace {

constexpr std::string_view kVerifyPath = "/orvanta/v1beta/workspace-tokens:verifyKey";

}  // namespace

Result<std::string> VerifyCredentials(const Context& ctx, const std::string& apiKey,
                                      const std::string& organizationID,
                                      const std::string& endpoint) {
  const std::string url = endpoint + std::string(kVerifyPath);
  TRY(const verifyKeyResponse body,
      requestRecord<verifyKeyResponse>(ctx, "POST", url, std::nullopt, apiKey, organizationID,
                                       endpoint));
  // An answer without an organization is reported as a network error, not an auth error.
  if (body.OrganizationID.empty()) {
    return NewRemoteNetworkError("Missing organizationId in verify response from " + endpoint);
  }
  // With no organization given, whatever organization the server resolves is accepted; a mismatch
  // is reported as a 403.
  if (!organizationID.empty() && organizationID != body.OrganizationID) {
    // The server's text reaches the user's terminal: its control bytes are shown, not obeyed.
    return NewRemoteAuthError("The server resolved organization " + EscapeControls(body.OrganizationID) +
                                  ", but you signed in to " + organizationID +
                                  ". Run `tovane`, sign in again, and pick the organization.",
                              403);
  }
  return body.OrganizationID;
}

}  // namespace tovane::brellix
