#include "brellix/workspaces.h"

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

/// One page of the list, with its own deadline and its own status mapping.
Result<listWorkspacesPage> fetchPage(const Context& ctx, const std::string& url,
                                     const std::string& endpoint, const std::string& apiKey,
                                     const std::string& organizationID) {
  const ScopedContext deadline = WithTimeout(ctx, RequestTimeout());
  TRY(net::HttpResponse response,
      doRequest(deadline, "GET", url, std::nullopt, apiKey, organizationID));
  const int status = response.status();
  net::BodyBytes body =
      net::ReadBody(response, IsSuccess(status) ? kMaxResponseBodyBytes : kMaxErrorBodyBytes);
  response.Close();
  if (body.error) return body.error;

  if (!IsSuccess(status)) {
    switch (status) {
      case 401:
        return invalidCredentials(endpoint);
      case 403:
        return NewRemoteAuthError(
            "Forbidden: your credentials do not have permission to list workspaces. " + endpoint,
            403);
      default:
        return NewRemoteNetworkError(UnexpectedStatusMessage(status, url, body));
    }
  }
  listWorkspacesPage page;
  auto doc =
      body.truncated ? Result<json::Node>(NewError("too large")) : json::ParseDocument(body.data);
  if (!doc.ok() || !Decode(*doc, page)) {
    return NewRemoteNetworkError("Unexpected non-JSON response from " + url);
  }
  return page;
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
  std::set<std::string> seen;  // cursors handed out so far: a repeat would loop forever
  std::string cursor;
  for (;;) {
    const std::string url = cursor.empty() ? base : base + "?page.cursor=" + QueryEscape(cursor);
    TRY(const listWorkspacesPage page, fetchPage(ctx, url, endpoint, apiKey, organizationID));
    for (const workspaceItem& item : page.Items) {
      if (item.URI == workspaceURI) return item.ID;
    }
    if (page.NextPageCursor.empty()) {
      return NewRemoteAuthError("No workspace found with URI '" + workspaceURI + "'.", 404);
    }
    if (!seen.insert(page.NextPageCursor).second) {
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
