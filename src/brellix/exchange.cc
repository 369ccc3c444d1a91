#include "brellix/api.h"
#include "brellix/errors.h"
#include "brellix/json_writer.h"
#include "brellix/records.h"
#include "brellix/request.h"

namespace tovane::brellix {
namespace {

constexpr std::string_view kExchangePath = "/orvanta/v1beta/workspace-tokens:exchange";

}  // namespace

Result<std::string> ExchangeWorkspaceToken(const Context& ctx, const std::string& apiKey,
                                           const std::string& organizationID,
                                           const std::string& workspaceID,
                                           const std::string& endpoint) {
  const std::string url = endpoint + std::string(kExchangePath);
  const std::string request_body = "{\"workspaceId\":" + json::QuoteString(workspaceID) + "}";
  const ScopedContext deadline = WithTimeout(ctx, RequestTimeout());
  // Declared after the deadline: the body is closed before it is released.
  TRY(net::HttpResponse response,
      doRequest(deadline, "POST", url, request_body, apiKey, organizationID));
  RETURN_IF_ERROR(checkResponse(response, url));

  auto doc = json::ReadFirstValue(response, kMaxResponseBodyBytes);
  exchangeResponse body;
  if (!doc.ok() || !Decode(*doc, body)) {
    return NewRemoteNetworkError("Unexpected non-JSON response from " + endpoint);
  }
  if (body.Token.empty()) {
    return NewRemoteNetworkError("Missing token in exchange response from " + endpoint);
  }
  return body.Token;
}

}  // namespace tovane::brellix
