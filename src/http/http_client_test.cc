#include "http/http_client.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace tovane::http {
namespace {

Result<HttpResponse> Send(const Context& ctx, const std::string& url, HeaderList headers = {},
                          HttpClient& client = HttpClient::Shared()) {
  return client.Do(ctx, HttpRequest{"POST", url, std::move(headers), {}});
}

// Everything here fails before a connection is attempted.
TEST(HttpClient, RefusesRequestsThatCannotBeSentSafely) {
  struct Case {
    std::string url;
    HeaderList headers;
    std::string text;
  };
  const Case cases[] = {
      {"example.test/x", {}, R"(Post "example.test/x": unsupported protocol scheme "")"},
      {"ftp://example.test/x",
       {},
       R"(Post "ftp://example.test/x": unsupported protocol scheme "ftp")"},
      {"https:///x", {}, R"(Post "https:///x": no Host in request URL)"},
      {"https://u:pw@example.test/",
       {{"Authorization", "Bearer a\nb"}},
       R"(Post "https://u:***@example.test/": invalid header value for "Authorization")"},
      {"https://example.test/",
       {{"X-Org", "a\r"}},
       R"(Post "https://example.test/": invalid header value for "X-Org")"},
      {"https://example.test/",
       {{"Bad Name", "v"}},
       R"(Post "https://example.test/": invalid header name "Bad Name")"},
  };
  for (const auto& c : cases) {
    auto r = Send(Context(), c.url, c.headers);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_NE(As<TransportError>(r.error()), nullptr) << c.url;
  }
}

TEST(HttpClient, AURLThatDoesNotParseFailsWithTheParserError) {
  auto r = Send(Context(), "https://exa mple.test/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("parse \"https://exa mple.test/\": ", 0), 0u);
  EXPECT_EQ(As<TransportError>(r.error()), nullptr);
}

TEST(HttpClient, AnEndedContextIsTheCause) {
  auto ctx = WithCancel(Context());
  ctx.Cancel();
  auto r = Send(ctx, "https://127.0.0.1:9/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(Post "https://127.0.0.1:9/": context canceled)");
  EXPECT_TRUE(Is(r.error(), Canceled()));
}

TEST(HttpClient, AProxyRuleFailureIsATransportFailure) {
  HttpClient client({.proxy_rule = [](const net::URL&) -> Result<std::optional<net::URL>> {
    return NewError("bad proxy");
  }});
  auto r = Send(Context(), "https://example.test/", {}, client);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(Post "https://example.test/": bad proxy)");
}

}  // namespace
}  // namespace tovane::http
