/*
 * Maps each response record to the JSON fields decoded into it. Scalar fields point straight at
 * the record's strings, and the list page adds an "items" list whose callbacks reset and fill
 * Items.
 */
#include "brellix/records.h"

namespace tovane::brellix {

json::RecordFields FieldsOf(verifyKeyResponse& out) {
  return {{{"organizationId", &out.OrganizationID}, {"userID", &out.UserID}}, {}};
}

json::RecordFields FieldsOf(exchangeResponse& out) { return {{{"token", &out.Token}}, {}}; }

json::RecordFields FieldsOf(workspaceResponse& out) { return {{{"uri", &out.URI}}, {}}; }

json::RecordFields FieldsOf(listWorkspacesPage& out, std::optional<std::string_view> onlyURI) {
  json::ListField items{
      "items",
      {"id", "uri"},
      [&out] { out.Items.clear(); },
      [&out, onlyURI](std::vector<std::string>& values) {
        // values[0] is "id" and values[1] is "uri", in the order listed above. With onlyURI, an
        // item is kept only while none is kept yet and its URI matches exactly.
        if (onlyURI && (!out.Items.empty() || values[1] != *onlyURI)) return;
        out.Items.push_back({std::move(values[0]), std::move(values[1])});
      },
  };
  return {{{"nextPageCursor", &out.NextPageCursor}}, {std::move(items)}};
}

}  // namespace tovane::brellix
