/*
 * Checks the client's validation of a WebSocket upgrade answer. ExpectedAccept is tested against a
 * fixed key and value. A table of header sets then runs through CheckUpgradeResponse, and each
 * result is compared with the exact error text it must produce, or with empty text for acceptance.
 * A final case shows that the status code is judged before any header.
 */
#include <gtest/gtest.h>

#include "net/beast_ws_detail.h"

namespace tovane::net::beastws::detail {
namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(BeastWsHandshake, AcceptValueOfTheStandardExample) {
  EXPECT_EQ(ExpectedAccept(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Builds a response with the given status (101 by default) and inserts each field in order, so a
// repeated field name gives two header lines, as several rows need.
UpgradeResponse Answer(std::vector<std::pair<http::field, std::string>> fields,
                       unsigned status = 101) {
  UpgradeResponse res;
  res.result(status);
  for (auto& [name, value] : fields) res.insert(name, value);
  return res;
}

struct Row {
  std::string name;
  std::vector<std::pair<http::field, std::string>> extra;  // after a valid base
  // True when extra replaces the valid base outright, for rows that must change or drop the
  // Connection, Upgrade or accept header.
  bool replace_base = false;
  std::string error;  // empty: accepted
};

// The smallest answer that passes: both tokens and the accept value computed from kKey.
std::vector<std::pair<http::field, std::string>> Base() {
  return {{http::field::connection, "Upgrade"},
          {http::field::upgrade, "websocket"},
          {http::field::sec_websocket_accept, ExpectedAccept(kKey)}};
}

TEST(BeastWsHandshake, ChecksTheAnswerInOrder) {
  using F = http::field;
  const std::string accept = ExpectedAccept(kKey);
  const std::vector<Row> rows = {
      {"valid", {}, false, ""},
      {"tokens in a list, any case",
       {{F::connection, "keep-alive, UPGRADE"},
        {F::upgrade, "h2c , WebSocket"},
        {F::sec_websocket_accept, accept}},
       true,
       ""},
      {"token in a second header line",
       {{F::connection, "keep-alive"},
        {F::connection, "upgrade"},
        {F::upgrade, "websocket"},
        {F::sec_websocket_accept, accept}},
       true,
       ""},
      {"no token, first value quoted",
       {{F::connection, "keep-alive"}, {F::connection, "close"}, {F::upgrade, "websocket"}},
       true,
       "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade"},
      {"token only as part of a word",
       {{F::connection, "Upgrade"}, {F::upgrade, "websocket2"}},
       true,
       "WebSocket protocol violation: Upgrade header \"websocket2\" does not contain websocket"},
      {"missing accept",
       {{F::connection, "Upgrade"}, {F::upgrade, "websocket"}},
       true,
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"\", key \"" +
           std::string(kKey) + "\""},
      {"empty subprotocol counts as absent", {{F::sec_websocket_protocol, ""}}, false, ""},
      {"subprotocol",
       {{F::sec_websocket_protocol, "chat"}},
       false,
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      {"extensions from two header lines",
       {{F::sec_websocket_extensions, "permessage-deflate"},
        {F::sec_websocket_extensions, "x-y; a=1"}},
       false,
       "WebSocket protcol violation: unsupported extensions from server: [permessage-deflate, x-y; "
       "a=1]"},
      {"blank extension header names none", {{F::sec_websocket_extensions, " , "}}, false, ""},
  };
  for (const Row& row : rows) {
    // For example, "subprotocol" yields the three base headers plus Sec-WebSocket-Protocol: chat,
    // while "missing accept" yields only its own two headers.
    auto fields = row.replace_base ? row.extra : Base();
    if (!row.replace_base) fields.insert(fields.end(), row.extra.begin(), row.extra.end());
    // Text() is compared whole, so the wording and the quoting of the first offending value both
    // matter; the row name labels any mismatch.
    EXPECT_EQ(CheckUpgradeResponse(Answer(fields), kKey).Text(), row.error) << row.name;
  }
  // The status is checked before anything else.
  EXPECT_EQ(CheckUpgradeResponse(Answer({{F::sec_websocket_protocol, "chat"}}, 302), kKey).Text(),
            "expected handshake response status code 101 but got 302");
}

}  // namespace
}  // namespace tovane::net::beastws::detail
