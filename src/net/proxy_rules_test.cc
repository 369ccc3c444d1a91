/*
 * Table tests for ProxyForURL over a fake environment: each row gives variables, a target URL and
 * the expected proxy as text, or "" for direct. The second test gives proxy values that do not
 * parse and checks that the error text hides their passwords.
 */
#include "net/proxy_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace tovane::net {
namespace {

// One row: name labels failures, env is the whole environment the lookup sees, and url is the
// target.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* url;
  const char* want;  // proxy URL, or "" for direct
};

TEST(ProxyRulesTest, DecisionTable) {
  const Case cases[] = {
      {"no proxy set", {}, "https://api.example.com", ""},
      {"https proxy",
       {{"HTTPS_PROXY", "http://proxy:3128"}},
       "https://api.example.com",
       "http://proxy:3128"},
      {"lower case fallback",
       {{"https_proxy", "http://p2:1"}},
       "https://api.example.com",
       "http://p2:1"},
      {"upper wins",
       {{"HTTPS_PROXY", "http://p1:1"}, {"https_proxy", "http://p2:1"}},
       "https://x.example",
       "http://p1:1"},
      {"empty upper falls back",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://p2:1"}},
       "https://x.example",
       "http://p2:1"},
      {"wss counts as https",
       {{"HTTPS_PROXY", "http://p:1"}},
       "wss://x.example:443/ssh",
       "http://p:1"},
      {"http uses HTTP_PROXY only", {{"HTTPS_PROXY", "http://p:1"}}, "http://x.example", ""},
      {"http proxy", {{"HTTP_PROXY", "http://p:1"}}, "http://x.example", "http://p:1"},
      {"scheme-less proxy",
       {{"HTTPS_PROXY", "proxy.local:3128"}},
       "https://x.example",
       "http://proxy.local:3128"},
      {"proxy without port: dialled on the scheme's",
       {{"HTTPS_PROXY", "http://127.0.0.1"}},
       "https://x.example",
       "http://127.0.0.1"},
      {"https proxy without port",
       {{"HTTPS_PROXY", "https://p"}},
       "https://x.example",
       "https://p"},
      {"socks5 proxy", {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}, "https://x.example",
       "socks5://127.0.0.1:1080"},
      {"socks5h proxy with credentials",
       {{"HTTPS_PROXY", "socks5h://u:p%40ss@[::1]:1080"}},
       "https://x.example",
       "socks5h://u:p%40ss@[::1]:1080"},
      {"socks5 proxy for plain http", {{"HTTP_PROXY", "socks5://s"}}, "http://x.example",
       "socks5://s"},
      // The dial decides what it speaks: the rule passes any scheme on.
      {"a scheme no dial speaks", {{"HTTPS_PROXY", "socks4://s:1080"}}, "https://x.example",
       "socks4://s:1080"},
      {"scheme-less proxy without port",
       {{"HTTP_PROXY", "proxy.local"}},
       "http://x.example",
       "http://proxy.local"},
      {"loopback direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443", ""},
      {"localhost direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443", ""},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://api.example.com",
       ""},
      {"no_proxy dot domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}},
       "https://example.com",
       ""},
      {"no_proxy other domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.com"}},
       "https://api.example.com",
       "http://p:1"},
      {"no_proxy suffix is not a label",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
       "https://example.com",
       "http://p:1"},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.b", ""},
      {"no_proxy cidr",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3",
       ""},
      {"no_proxy port mismatch",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:8443"}},
       "https://a.example",
       "http://p:1"},
      {"no_proxy port match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:443"}},
       "https://a.example",
       ""},
      // An entry whose host part is empty names no host.
      {"no_proxy colon only",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ":"}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy open bracket",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "["}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy empty brackets",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[]:443"}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy port only",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ":443"}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy dot only",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "."}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy dot with port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".:443"}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy star dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*."}},
       "https://a.example.",
       "http://p:1"},
      {"no_proxy empty entries beside a real one",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ":, [], .,a.example."}},
       "https://a.example.",
       ""},
  };
  for (const auto& c : cases) {
    // A name missing from the map reads as empty, the same answer ProcessEnv gives for an unset
    // variable.
    const EnvLookup env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto target = ParseURL(c.url);
    ASSERT_TRUE(target.ok());
    // The lookup is passed explicitly, so the process's own environment plays no part in any row.
    auto got = ProxyForURL(*target, env);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->has_value() ? (*got)->String() : "", c.want) << c.name;
  }
}

TEST(ProxyRulesTest, AnInvalidValueIsShownWithoutItsPassword) {
  // Every value here makes ProxyForURL fail, as the ASSERT_FALSE below requires; each row holds
  // the exact error text expected.
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"socks5://user:s3cret@", R"(invalid proxy address "socks5://user:***@")"},
      {"http://user:s3c%20ret@", R"(invalid proxy address "http://user:***@")"},
      {"https://user:s3cret@/path", R"(invalid proxy address "https://user:***@/path")"},
      {"http://us er:s3c@ret@", R"(invalid proxy address "http://us er:***@")"},
      {"user:s3cret@", R"(invalid proxy address "user:***@")"},
      {"http://user@", R"(invalid proxy address "http://user@")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const EnvLookup env = [&](const char* name) {
      // Only HTTPS_PROXY is set, which is the variable an https target reads.
      return std::string(name) == "HTTPS_PROXY" ? c.value : "";
    };
    auto got = ProxyForURL(*ParseURL("https://x.example"), env);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tovane::net
