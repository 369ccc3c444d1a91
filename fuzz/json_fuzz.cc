// The decoders of the four JSON answers (verify, exchange, get one workspace,
// a list page), in both reading modes, against the model in json_model.h.
// Input: one byte choosing how many bytes each read hands over, then the body.

#include <cstdint>
#include <string>

#include "base/quote.h"
#include "json/reader.h"
#include "brellix/records.h"
#include "check.h"
#include "json_model.h"

namespace {

using tovane::Error;
using tovane::fuzz::model::Record;
using tovane::fuzz::model::Value;
namespace brellix = tovane::brellix;
namespace model = tovane::fuzz::model;

std::string Show(const std::string& body) { return "body: " + tovane::Quote(body); }

std::string Show(const std::optional<Record>& r) {
  if (!r) return "model: fails";
  std::string out = "model:";
  for (const auto& s : r->strings) out.append(" ").append(tovane::Quote(s));
  for (const auto& [id, uri] : r->items)
    out += " (" + tovane::Quote(id) + "," + tovane::Quote(uri) + ")";
  return out;
}

std::optional<Record> Expect(const std::optional<Value>& doc,
                             const std::vector<std::string_view>& keys, bool items) {
  if (!doc) return std::nullopt;
  return model::Decode(*doc, keys, items);
}

void CheckStrings(const std::string& body, Error err, const std::optional<Record>& want,
                  const std::vector<const std::string*>& got) {
  FUZZ_CHECK(!err == want.has_value(), Show(body) + "\n" + Show(want) + "\nreader: " + err.Text());
  if (!want) return;
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(*got[i] == want->strings[i],
               Show(body) + "\n" + Show(want) + "\nreader: " + tovane::Quote(*got[i]));
  }
}

/// Each record read from `body` by `decode` (the first value, or the whole
/// document) against the model's reading of `doc`.
template <class DecodeFn>
void CheckRecords(const std::string& body, const std::optional<Value>& doc, DecodeFn decode) {
  brellix::verifyKeyResponse verify;
  CheckStrings(body, decode(brellix::FieldsOf(verify)),
               Expect(doc, {"organizationId", "userID"}, false),
               {&verify.OrganizationID, &verify.UserID});
  brellix::exchangeResponse exchange;
  CheckStrings(body, decode(brellix::FieldsOf(exchange)), Expect(doc, {"token"}, false),
               {&exchange.Token});
  brellix::workspaceResponse workspace;
  CheckStrings(body, decode(brellix::FieldsOf(workspace)), Expect(doc, {"uri"}, false),
               {&workspace.URI});

  const auto want = Expect(doc, {"nextPageCursor"}, true);
  brellix::listWorkspacesPage page;
  CheckStrings(body, decode(brellix::FieldsOf(page)), want, {&page.NextPageCursor});
  if (!want) return;
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : page.Items) items.emplace_back(i.ID, i.URI);
  FUZZ_CHECK(items == want->items, Show(body) + "\n" + Show(want));

  // A walk keeps only the first item with its URI.
  const std::string wanted = want->items.empty() ? "x" : want->items.back().second;
  brellix::listWorkspacesPage kept;
  FUZZ_CHECK(!decode(brellix::FieldsOf(kept, wanted)), Show(body));
  std::vector<std::pair<std::string, std::string>> first;
  for (const auto& i : want->items) {
    if (i.second == wanted) {
      first.push_back(i);
      break;
    }
  }
  items.clear();
  for (const auto& i : kept.Items) items.emplace_back(i.ID, i.URI);
  FUZZ_CHECK(items == first, Show(body) + "\nwanted " + tovane::Quote(wanted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 17;  // 0: everything in one read
  const std::string body(tovane::fuzz::AsText(data + 1, size - 1));

  CheckRecords(body, model::ParseFirst(body), [&](const tovane::json::RecordFields& fields) {
    return tovane::json::DecodeFirstValue(body, fields, chunk);
  });
  CheckRecords(body, model::ParseWhole(body), [&](const tovane::json::RecordFields& fields) {
    return tovane::json::DecodeDocument(body, fields, chunk);
  });
  return 0;
}
