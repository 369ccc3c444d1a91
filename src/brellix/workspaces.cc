#include "brellix/workspaces.h"

#include <openssl/sha.h>

#include <array>
#include <set>

#include "base/quote.h"
#include "brellix/api.h"
#include "brellix/errors.h"
#include "brellix/escape.h"
#include "brellix/record_request.h"

namespace tovane::brellix {
namespace {

std::string WorkspacesURL(const std::string& endpoint, const std::string& pathOrgID) {
  return endpoint + "/orvanta/v1beta/organizations/" + PathEscape(pathOrgID) + "/workspaces";
}

/// One page of the list, with its own deadline; statuses in the list's words.
/// Of its items only the first whose URI is `wantedURI` is kept.
Result<listWorkspacesPage> fetchPage(const Context& ctx, const std::string& url,
                                     const std::string& wantedURI, const std::string& apiKey,
                                     const std::string& organizationID,
                                     const std::string& endpoint) {
  const ScopedContext deadline = WithTimeout(ctx, requestTimeout());
  TRY(http::HttpResponse response,
      doRequest(deadline, "GET", url, std::nullopt, apiKey, organizationID));
  const int status = response.status();
  if (!isSuccess(status)) {
    http::BodyBytes body = http::ReadBody(response, kByteLimits.error_body);
    response.Close();
    if (body.error) return body.error;
    return statusError(StatusWording::kList, status, endpoint, url, body);
  }
  // Decoded as it arrives: a body of many small values costs no more memory
  // than the page keeps. A read failure still wins over a bad document.
  listWorkspacesPage page;
  const Error err =
      json::DecodeDocument(bodyReader(response), kByteLimits.json_body, FieldsOf(page, wantedURI));
  response.Close();
  if (err && err != json::NotJSON()) return err;
  if (err) return NewRemoteNetworkError("Unexpected non-JSON response from " + url);
  return page;
}

/// A fixed-size fingerprint of a cursor, so that remembering every cursor of
/// a long walk costs the same whatever the service makes them.
using CursorDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

CursorDigest DigestOf(const std::string& cursor) {
  CursorDigest d;
  SHA256(reinterpret_cast<const unsigned char*>(cursor.data()), cursor.size(), d.data());
  return d;
}

}  // namespace

Result<std::string> fetchWorkspaceByID(const Context& ctx, const std::string& pathOrgID,
                                       const std::string& workspaceID, const std::string& endpoint,
                                       const std::string& apiKey,
                                       const std::string& organizationID) {
  const std::string url = WorkspacesURL(endpoint, pathOrgID) + "/" + PathEscape(workspaceID);
  TRY(const workspaceResponse body,
      requestRecord<workspaceResponse>(ctx, "GET", url, std::nullopt, apiKey, organizationID, url));
  if (body.URI.empty()) {
    return NewRemoteNetworkError("Missing uri in workspace response from " + url);
  }
  return body.URI;
}

Result<std::string> findWorkspaceIDByURI(const Context& ctx, const std::string& pathOrgID,
                                         const std::string& workspaceURI,
                                         const std::string& endpoint, const std::string& apiKey,
                                         const std::string& organizationID) {
  const std::string base = WorkspacesURL(endpoint, pathOrgID);
  std::set<CursorDigest> seen;  // cursors handed out so far: a repeat would loop forever
  std::string cursor;
  for (;;) {
    const std::string url = cursor.empty() ? base : base + "?page.cursor=" + QueryEscape(cursor);
    TRY(const listWorkspacesPage page,
        fetchPage(ctx, url, workspaceURI, apiKey, organizationID, endpoint));
    // The page kept at most the first item with this URI, byte for byte.
    if (!page.Items.empty()) return page.Items.front().ID;
    if (page.NextPageCursor.empty()) {
      return NewRemoteAuthError("No workspace found with URI '" + workspaceURI + "'.", 404);
    }
    if (!seen.insert(DigestOf(page.NextPageCursor)).second) {
      return NewRemoteNetworkError("Workspace list from " + url + " repeated page cursor " +
                                   Quote(page.NextPageCursor) + ".");
    }
    cursor = page.NextPageCursor;
  }
}

Result<WorkspaceRef> ResolveWorkspaceID(const Context& ctx, const std::string& pathOrgID,
                                        const std::string& host, const std::string& endpoint,
                                        const std::string& apiKey,
                                        const std::string& organizationID) {
  if (host.find('.') == std::string::npos) {
    TRY(std::string uri,
        fetchWorkspaceByID(ctx, pathOrgID, host, endpoint, apiKey, organizationID));
    return WorkspaceRef{host, std::move(uri)};
  }
  TRY(std::string id, findWorkspaceIDByURI(ctx, pathOrgID, host, endpoint, apiKey, organizationID));
  return WorkspaceRef{std::move(id), host};
}

}  // namespace tovane::brellix
