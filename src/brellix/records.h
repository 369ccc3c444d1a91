#pragma once

#include <string>
#include <vector>

#include "brellix/json_reader.h"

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

// Each fills the record from a parsed value: keys match without regard to
// case, later non-null occurrences win, unknown keys are ignored, a null
// value (or a null document) leaves fields empty. False when the document is
// not an object (or null) or a listed key holds the wrong JSON type.
bool Decode(const json::Node& doc, verifyKeyResponse& out);
bool Decode(const json::Node& doc, exchangeResponse& out);
bool Decode(const json::Node& doc, workspaceResponse& out);
bool Decode(const json::Node& doc, listWorkspacesPage& out);

}  // namespace tovane::brellix
