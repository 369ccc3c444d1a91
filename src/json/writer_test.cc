/*
 * Tests QuoteString on a table of inputs covering each escape class, valid multi-byte text and
 * invalid UTF-8, then checks that a request body built with it has no spaces.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tovane::json {
namespace {

TEST(QuoteString, EscapesLikeTheServiceExpects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws-1", R"("ws-1")"},
      {"", R"("")"},
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xff"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays as it is
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  // Streaming the input into the failure message shows which case broke.
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteString(in), want) << in;
}

TEST(QuoteString, ExchangeBodyIsCompact) {
  const std::string body = "{\"workspaceId\":" + QuoteString("ws-1") + "}";
  EXPECT_EQ(body, R"({"workspaceId":"ws-1"})");
  // 15 bytes of {"workspaceId":, 6 of "ws-1" and 1 of } make 22.
  EXPECT_EQ(body.size(), 22u);
}

}  // namespace
}  // namespace tovane::json
