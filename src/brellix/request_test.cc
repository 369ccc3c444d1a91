/*
 * Exercises the request helpers without a server: the wording of unexpected-status messages,
 * doRequest's refusals before anything is sent, and the test seam of requestTimeout.
 */
#include "brellix/request.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "brellix/errors.h"

namespace tovane::brellix {
namespace {

TEST(UnexpectedStatusMessage, QuotesTheWholeBodyOrCutsItWithANote) {
  http::BodyBytes empty;
  EXPECT_EQ(unexpectedStatusMessage(502, "https://h/x", empty), "HTTP 502 from https://h/x");
  http::BodyBytes lines{"line one\nline two\n", false, {}};
  EXPECT_EQ(unexpectedStatusMessage(500, "https://h/x", lines),
            "HTTP 500 from https://h/x: line one\nline two\n");
  // The cut falls inside "é": the half character is not shown.
  http::BodyBytes cut{"abc\xC3", true, {}};
  // WholeCharacters drops the trailing byte, which starts a character the cut left incomplete, so
  // the note counts 3 bytes, not 4.
  EXPECT_EQ(unexpectedStatusMessage(500, "u", cut),
            "HTTP 500 from u: abc… (response truncated after 3 bytes)");
  http::BodyBytes whole{"abc\xC3\xA9", true, {}};
  // With the character complete, all 5 bytes are kept and the note still follows, because
  // truncated is set.
  EXPECT_EQ(unexpectedStatusMessage(500, "u", whole),
            "HTTP 500 from u: abc\xC3\xA9… (response truncated after 5 bytes)");
}

TEST(UnexpectedStatusMessage, ShowsTheBodysControlBytesEscaped) {
  // Each want shows what EscapeControls rewrites: a lone carriage return is escaped, while tab,
  // newline and the final CR LF pass through unchanged.
  const struct {
    http::BodyBytes body;
    std::string want;
  } cases[] = {
      {{"\x1b[2J\x1b]0;owned\x07", false, {}}, "HTTP 500 from u: \\x1b[2J\\x1b]0;owned\\x07"},
      {{"all fine\rError: none\r\n", false, {}}, "HTTP 500 from u: all fine\\x0dError: none\r\n"},
      {{"\xc2\x9b"
        "2J\tok\n",
        false,
        {}},
       "HTTP 500 from u: \\u009b2J\tok\n"},
      {{"ab\x1b\xC3", true, {}}, "HTTP 500 from u: ab\\x1b… (response truncated after 3 bytes)"},
  };
  // In the truncated case the kept count is taken in body bytes before escaping, so the note says
  // 3 although the escaped text is longer.
  for (const auto& c : cases) EXPECT_EQ(unexpectedStatusMessage(500, "u", c.body), c.want);
}

// Requests that fail before anything is sent: no server needed.
TEST(DoRequest, RefusesBeforeSending) {
  const Context ctx;
  // A host with a space fails in the URL parser, so the error is neither of the remote error
  // kinds.
  auto r = doRequest(ctx, "GET", "https://bad host/x", std::nullopt, "k", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "parse \"https://bad host/x\": invalid character \" \" in host name");
  EXPECT_EQ(As<RemoteNetworkError>(r.error()), nullptr);
  EXPECT_EQ(As<RemoteAuthError>(r.error()), nullptr);

  // A URL without a scheme parses, but the transport refuses it, which doRequest turns into a
  // RemoteNetworkError.
  r = doRequest(ctx, "POST", "api.example.test/orvanta/v1beta/workspace-tokens:verifyKey",
                std::nullopt, "k", "");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<RemoteNetworkError>(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(),
            "Post \"api.example.test/orvanta/v1beta/workspace-tokens:verifyKey\": "
            "unsupported protocol scheme \"\"");

  r = doRequest(ctx, "GET", "ftp://127.0.0.1:1/x", std::nullopt, "k", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"ftp://127.0.0.1:1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(DoRequest, RefusesControlCharactersInHeaderValues) {
  const Context ctx;
  struct Case {
    std::string key, org, header;
  };
  const Case cases[] = {
      {"secret\n", "", "Authorization"},
      {"sec\rret", "", "Authorization"},
      {std::string("sec\0ret", 7), "", "Authorization"},
      {"secret\x7f", "", "Authorization"},
      {"secret", "org\r\nX-Evil: 1", "X-Brellix-Organization-Id"},
  };
  for (const auto& c : cases) {
    // Each bad value is refused before connecting, and the error names the header that carried it.
    auto r = doRequest(ctx, "POST", "https://127.0.0.1:1/x", std::string("{}"), c.key, c.org);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(As<RemoteNetworkError>(r.error()), nullptr);
    EXPECT_EQ(r.error().Text(),
              "Post \"https://127.0.0.1:1/x\": invalid header value for \"" + c.header + "\"");
  }
  // A tab is allowed; the request then goes out (and fails to connect).
  auto r = doRequest(ctx, "GET", "http://127.0.0.1:1/x", std::nullopt, "a\tb", "");
  ASSERT_FALSE(r.ok());
  // Only the absence of the header error is checked, because the wording of the connection failure
  // is not fixed.
  EXPECT_EQ(r.error().Text().find("invalid header"), std::string::npos) << r.error().Text();
}

TEST(RequestTimeout, TestSeamRestores) {
  EXPECT_EQ(requestTimeout(), kRequestTimeout);
  {
    ScopedTimeLimitsForTesting shorter({.request = std::chrono::milliseconds(5)});
    EXPECT_EQ(requestTimeout(), std::chrono::milliseconds(5));
  }
  EXPECT_EQ(requestTimeout(), kRequestTimeout);
}

}  // namespace
}  // namespace tovane::brellix
