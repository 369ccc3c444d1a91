#include "brellix/records.h"

namespace tovane::brellix {
namespace {

using json::DecodeString;
using json::Node;

/// Whether `doc` can fill a record: an object, or null for an empty one.
bool IsRecord(const Node& doc) {
  return doc.kind == Node::Kind::kObject || doc.kind == Node::Kind::kNull;
}

bool DecodeItems(const Node& page, std::vector<workspaceItem>& out) {
  for (const auto& [key, value] : page.members) {
    if (!json::KeyMatches(key, "items") || value.kind == Node::Kind::kNull) continue;
    if (value.kind != Node::Kind::kArray) return false;
    out.clear();
    for (const Node& element : value.elements) {
      workspaceItem item;
      if (!IsRecord(element) || !DecodeString(element, "id", item.ID) ||
          !DecodeString(element, "uri", item.URI)) {
        return false;
      }
      out.push_back(std::move(item));
    }
  }
  return true;
}

}  // namespace

bool Decode(const Node& doc, verifyKeyResponse& out) {
  return IsRecord(doc) && DecodeString(doc, "organizationId", out.OrganizationID) &&
         DecodeString(doc, "userID", out.UserID);
}

bool Decode(const Node& doc, exchangeResponse& out) {
  return IsRecord(doc) && DecodeString(doc, "token", out.Token);
}

bool Decode(const Node& doc, workspaceResponse& out) {
  return IsRecord(doc) && DecodeString(doc, "uri", out.URI);
}

bool Decode(const Node& doc, listWorkspacesPage& out) {
  return IsRecord(doc) && DecodeItems(doc, out.Items) &&
         DecodeString(doc, "nextPageCursor", out.NextPageCursor);
}

}  // namespace tovane::brellix
