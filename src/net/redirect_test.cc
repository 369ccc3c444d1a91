#include "net/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovane::net {
namespace {

RedirectWalker Walker(const std::string& url) {
  auto parsed = ParseURL(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return RedirectWalker(*parsed, url);
}

TEST(RedirectWalker, FollowsCountsAndDropsAuthorization) {
  struct Answer {
    int status;
    std::string location;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string url;  // where the walker stands after the last answer
    bool follow;      // what the last answer did
    // The lower-case "authorization" passed to Sends below means that rows expecting false also
    // require header names to match regardless of case.
    bool authorization;
    std::string error;  // "" for none
    std::string failed_url;
  };
  const Case cases[] = {
      {"not a redirect", {{200, "/x"}}, "https://api.test/a", false, true, "", ""},
      {"redirect without Location", {{302, ""}}, "https://api.test/a", false, true, "", ""},
      {"304 is not followed", {{304, "/x"}}, "https://api.test/a", false, true, "", ""},
      {"relative", {{307, "/b?q=1"}}, "https://api.test/b?q=1", true, true, "", ""},
      {"subdomain keeps it",
       {{302, "https://eu.api.test/b"}},
       "https://eu.api.test/b",
       true,
       true,
       "",
       ""},
      {"another port keeps it",
       {{302, "https://api.test:8443/b"}},
       "https://api.test:8443/b",
       true,
       true,
       "",
       ""},
      {"another host drops it",
       {{302, "https://other.test/b"}},
       "https://other.test/b",
       true,
       false,
       "",
       ""},
      {"and for good",
       {{302, "https://other.test/b"}, {302, "https://api.test/c"}},
       "https://api.test/c",
       true,
       false,
       "",
       ""},
      {"leaving TLS drops it",
       {{307, "http://api.test/b"}},
       "http://api.test/b",
       true,
       false,
       "",
       ""},
      {"and for good, back on TLS",
       {{307, "http://api.test/b"}, {307, "https://api.test/c"}},
       "https://api.test/c",
       true,
       false,
       "",
       ""},
      {"a suffix is not a subdomain",
       {{302, "https://xapi.test/b"}},
       "https://xapi.test/b",
       true,
       false,
       "",
       ""},
      {"bad Location",
       {{301, "https://a b.test/"}},
       "https://api.test/a",
       false,
       true,
       "failed to parse Location header \"https://a b.test/\": parse \"https://a b.test/\": "
       "invalid character \" \" in host name",
       "https://api.test/a"},
      {"the tenth answer names its Location as it came",
       std::vector<Answer>(10, Answer{302, "/again"}), "https://api.test/again", false, true,
       "stopped after 10 redirects", "/again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectWalker walk = Walker("https://api.test/a");
    RedirectWalker::Step step;
    // Only the last answer's step is kept; earlier steps are overwritten.
    for (const auto& a : c.answers) step = walk.Next(a.status, a.location);
    EXPECT_EQ(walk.url_text(), c.url);
    EXPECT_EQ(step.follow, c.follow);
    EXPECT_EQ(walk.Sends("authorization"), c.authorization);
    // Headers other than Authorization go along in every case.
    EXPECT_TRUE(walk.Sends("X-Other"));
    EXPECT_EQ(step.error.Text(), c.error);
    EXPECT_EQ(step.failed_url, c.failed_url);
  }
}

TEST(RedirectWalker, AuthorizationStaysOnTheFirstHostAndOnTLS) {
  const struct {
    const char* first_host;
    const char* from;
    const char* to;
    bool keep;
  } cases[] = {
      {"api.test", "https://api.test/a", "https://api.test/b", true},
      {"api.test", "https://api.test/a", "https://api.test:8443/b", true},
      {"api.test", "https://api.test/a", "https://API.Test/b", true},
      {"api.test", "https://api.test/a", "https://eu.api.test/b", true},
      {"api.test", "https://eu.api.test/a", "https://api.test/b", true},
      {"api.test", "https://api.test/a", "https://other.test/b", false},
      {"api.test", "https://api.test/a", "https://xapi.test/b", false},
      {"::1", "https://[::1]/a", "https://[::1]:8443/b", true},
      {"::1", "https://[::1]/a", "https://[::2]/b", false},
      // Leaving TLS would send the credential in clear.
      {"api.test", "https://api.test/a", "http://api.test/b", false},
      {"api.test", "https://api.test/a", "http://api.test:443/b", false},
      {"api.test", "wss://api.test/ssh", "ws://api.test/ssh", false},
      {"api.test", "wss://api.test/ssh", "http://api.test/ssh", false},
      {"api.test", "https://api.test/ssh", "ws://api.test/ssh", false},
      // Staying on TLS, or never having had it, changes nothing.
      {"api.test", "https://api.test/a", "wss://api.test/b", true},
      {"api.test", "wss://api.test/a", "https://api.test/b", true},
      {"api.test", "http://api.test/a", "http://api.test/b", true},
      {"api.test", "ws://api.test/a", "http://api.test/b", true},
      {"api.test", "http://api.test/a", "https://api.test/b", true},
      {"api.test", "ws://api.test/a", "wss://api.test/b", true},
      {"api.test", "http://api.test/a", "http://other.test/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto from = ParseURL(c.from);
    auto to = ParseURL(c.to);
    ASSERT_TRUE(from.ok() && to.ok());
    // The first host is given as text, apart from `from`, so rows can start a hop away from it.
    EXPECT_EQ(MayKeepAuthorization(c.first_host, *from, *to), c.keep);
  }
}

}  // namespace
}  // namespace tovane::net
