#include "brellix/request.h"

#include "base/quote.h"
#include "base/utf8.h"
#include "brellix/errors.h"

namespace tovane::brellix {
namespace {

/// How many bytes of `s` end on a character boundary: a cut body must not
/// leave half a UTF-8 character before the note that follows it.
std::size_t WholeCharacters(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    // A character cut short by the end of `s` begins here.
    if (Utf8CharLength(s.substr(s.size() - back)) > back) return s.size() - back;
  }
  return s.size();
}

constexpr std::string_view kInvalidCredentials =
    "Invalid credentials (API key or SSO token). Run `tovane` and sign in again: ";

/// The statuses reported as a RemoteAuthError of their own: the text before
/// what the message names, in each call's words ("": none there, so the
/// status is an unexpected one like any other).
struct AuthStatus {
  int status;
  std::string_view shared;  // checkResponse: names the request URL
  std::string_view list;    // a page of the workspace list: names the API base URL
};
constexpr AuthStatus kAuthStatuses[] = {
    {401, kInvalidCredentials, kInvalidCredentials},
    {403, "Forbidden: your credentials do not have permission to use remote workspaces. ",
     "Forbidden: your credentials do not have permission to list workspaces. "},
    {404, "Workspace not found or endpoint not available. ", ""},
};

}  // namespace

Clock::duration requestTimeout() { return CurrentTimeLimits().request; }

Result<http::HttpResponse> doRequest(const Context& ctx, const std::string& method,
                                     const std::string& url, const std::optional<std::string>& body,
                                     const std::string& apiKey, const std::string& organizationID) {
  http::HttpRequest request{method, url, {}, body};
  request.headers.emplace_back("Authorization", "Bearer " + apiKey);
  if (!organizationID.empty()) {
    request.headers.emplace_back("X-Brellix-Organization-Id", organizationID);
  }
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  auto response = http::HttpClient::Shared().Do(ctx, request);
  // No response at all is a RemoteNetworkError; a URL that does not parse
  // stays the parser's error.
  if (!response.ok() && As<http::TransportError>(response.error())) {
    return NewRemoteNetworkError(response.error().Text());
  }
  return response;
}

std::string unexpectedStatusMessage(int status, const std::string& url,
                                    const http::BodyBytes& body) {
  std::string msg = "HTTP " + std::to_string(status) + " from " + url;
  if (body.data.empty()) return msg;
  // The body reaches the user's terminal: its control bytes are shown, not obeyed.
  if (!body.truncated) return msg + ": " + EscapeControls(body.data);
  const std::size_t kept = WholeCharacters(body.data);
  return msg + ": " + EscapeControls(std::string_view(body.data).substr(0, kept)) +
         "… (response truncated after " + std::to_string(kept) + " bytes)";
}

json::ReadFn bodyReader(http::HttpResponse& response) {
  return [&response](std::string& out, std::size_t max) { return response.Read(out, max); };
}

Error statusError(StatusWording wording, int status, const std::string& named,
                  const std::string& url, const http::BodyBytes& body) {
  for (const AuthStatus& row : kAuthStatuses) {
    if (row.status != status) continue;
    const std::string_view text = wording == StatusWording::kShared ? row.shared : row.list;
    if (text.empty()) break;
    return NewRemoteAuthError(std::string(text) + named, status);
  }
  return NewRemoteNetworkError(unexpectedStatusMessage(status, url, body));
}

Error checkResponse(http::HttpResponse& response, const std::string& url) {
  const int status = response.status();
  if (isSuccess(status)) return {};
  const http::BodyBytes body = http::ReadBody(response, kByteLimits.error_body);
  return statusError(StatusWording::kShared, status, url, url, body);
}

}  // namespace tovane::brellix
