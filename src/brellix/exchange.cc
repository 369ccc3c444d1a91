/*
 * Trades an API key for a workspace tunnel token with one POST to the exchange path under
 * `endpoint`, and reads the token from the JSON answer through requestRecord.
 */
#include "brellix/api.h"
#include "brellix/errors.h"
#include "brellix/record_request.h"
#include "json/writer.h"

namespace tovane::brellix {
namespace {

constexpr std::string_view kExchangePath = "/orvanta/v1beta/workspace-tokens:exchange";

}  // namespace

Result<std::string> ExchangeWorkspaceToken(const Context& ctx, const std::string& apiKey,
                                           const std::string& organizationID,
                                           const std::string& workspaceID,
                                           const std::string& endpoint) {
  const std::string url = endpoint + std::string(kExchangePath);
  // The workspace ID goes through json::QuoteString to form the JSON string value of the
  // one-member request object.
  const std::string request_body = "{\"workspaceId\":" + json::QuoteString(workspaceID) + "}";
  // The endpoint, not the full URL, is passed as the name shown in a non-JSON failure.
  TRY(const exchangeResponse body,
      requestRecord<exchangeResponse>(ctx, "POST", url, request_body, apiKey, organizationID,
                                      endpoint));
  // A body that decodes but carries no token, or an empty one, becomes a RemoteNetworkError
  // instead of a successful empty string.
  if (body.Token.empty()) {
    return NewRemoteNetworkError("Missing token in exchange response from " + endpoint);
  }
  return body.Token;
}

}  // namespace tovane::brellix
