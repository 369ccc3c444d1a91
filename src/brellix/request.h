#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/limits.h"
#include "base/result.h"
#include "http/http_client.h"
#include "json/reader.h"

namespace tovane::brellix {

/// Deadline of every REST request, counted from just before it is sent and
/// covering the reading of its body (TimeLimits::request).
inline constexpr auto kRequestTimeout = TimeLimits{}.request;

/// kRequestTimeout, unless a test has put another in its place
/// (ScopedTimeLimitsForTesting).
Clock::duration requestTimeout();

/// Sends one authenticated API request and waits for the response headers.
/// A URL that does not parse fails with the parser's error (nothing is
/// sent); no response at all is a RemoteNetworkError with the transport text.
/// Any status comes back as a response whose body the caller reads.
Result<http::HttpResponse> doRequest(const Context& ctx, const std::string& method,
                                     const std::string& url, const std::optional<std::string>& body,
                                     const std::string& apiKey, const std::string& organizationID);

/// No error for 2xx (the body is left unread). Otherwise reads the body
/// (up to kByteLimits.error_body, read failures ignored) and maps the status:
/// 401, 403, 404 to RemoteAuthError, the rest to RemoteNetworkError.
Error checkResponse(http::HttpResponse& response, const std::string& url);

/// Whose words an unsuccessful status is reported in: checkResponse's, or
/// those of a page of the workspace list.
enum class StatusWording { kShared, kList };

/// The error of an unsuccessful answer, from the one table of statuses: 401,
/// 403 and (in the shared words only) 404 are a RemoteAuthError of that
/// status whose message ends in `named`; every other status is a
/// RemoteNetworkError quoting the status, `url` and the body.
Error statusError(StatusWording wording, int status, const std::string& named,
                  const std::string& url, const http::BodyBytes& body);

/// "HTTP <status> from <url>", then ": " and the body when there is one.
std::string unexpectedStatusMessage(int status, const std::string& url,
                                    const http::BodyBytes& body);

/// The body of `response` as the JSON reader's input.
json::ReadFn bodyReader(http::HttpResponse& response);

/// Whether `status` is a success (200 to 299).
inline bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace tovane::brellix
