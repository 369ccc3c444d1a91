#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace tovane::brellix {

/// The body of a successful verify answer.
struct verifyKeyResponse {
  std::string OrganizationID;  // "organizationId"
  std::string UserID;          // "userID", read and not used
};

/// The body of a successful exchange answer.
struct exchangeResponse {
  std::string Token;  // "token"
};

/// One entry of a workspace list page.
struct workspaceItem {
  std::string ID;   // "id"
  std::string URI;  // "uri"
};

/// One page of the workspace list.
struct listWorkspacesPage {
  std::vector<workspaceItem> Items;  // "items"
  std::string NextPageCursor;        // "nextPageCursor"; empty on the last page
};

/// The body of a get-one-workspace answer.
struct workspaceResponse {
  std::string URI;  // "uri"
};

// What each record reads from its document, filled in place by the decoders
// of json_reader.h (their reading rules apply).
json::RecordFields FieldsOf(verifyKeyResponse& out);
json::RecordFields FieldsOf(exchangeResponse& out);
json::RecordFields FieldsOf(workspaceResponse& out);
/// With `onlyURI`, a page keeps only the first item whose URI is that, byte
/// for byte: all a walk needs, however many items a page holds.
json::RecordFields FieldsOf(listWorkspacesPage& out,
                            std::optional<std::string_view> onlyURI = std::nullopt);

}  // namespace tovane::brellix
