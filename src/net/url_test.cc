#include "net/url.h"

#include <gtest/gtest.h>

namespace tovane::net {
namespace {

TEST(URLTest, ParsesComponents) {
  auto u = ParseURL("https://user:secret@Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->RequestTarget(), "/a/b?x=1");
  EXPECT_EQ(u->Authority(), "Example.com:8443");
  EXPECT_EQ(u->Redacted(), "https://user:***@Example.com:8443/a/b?x=1#frag");
  EXPECT_EQ(u->EffectivePort(), 8443);
}

TEST(URLTest, SchemelessAndOddInputs) {
  auto bare = ParseURL("api.tovane.dev");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->scheme, "");
  EXPECT_FALSE(bare->has_authority);

  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"https://bad host", "parse \"https://bad host\": invalid character \" \" in host name"},
      {"https://h:port/x", "parse \"https://h:port/x\": invalid port \":port\" after host"},
      {"https://h/\n", "parse \"https://h/\\n\": invalid control character in URL"},
      {":nope", "parse \":nope\": missing protocol scheme"},
      {"http://H:1]:8080/p", "parse \"http://H:1]:8080/p\": invalid character \"]\" in host name"},
      {"http://a[b/", "parse \"http://a[b/\": invalid character \"[\" in host name"},
      {"http://[[::1]/", "parse \"http://[[::1]/\": invalid character \"[\" in host name"},
      {"http://u@h]/", "parse \"http://u@h]/\": invalid character \"]\" in host name"},
      {"http://[::1]]/", "parse \"http://[::1]]/\": invalid port \"]\" after host"},
  };
  for (const auto& c : bad) {
    auto r = ParseURL(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(URLTest, HostsReadBackFromTheirTextForm) {
  for (const char* raw : {"http://[::1]:8080/p", "http://[fe80::1%25eth0]/",
                          "https://h.example:1/x", "http://a:b:80/", "http://u:p@[::1]/"}) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u.ok()) << raw;
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.ok()) << u->String();
    EXPECT_EQ(again->host, u->host) << raw;
    EXPECT_EQ(again->port, u->port) << raw;
    EXPECT_EQ(again->Authority(), u->Authority()) << raw;
  }
}

TEST(URLTest, ResolvesRedirectLocations) {
  auto base = *ParseURL("https://h.example:8443/a/b?q=1");
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"/c", "https://h.example:8443/c"},
      {"d?e=2", "https://h.example:8443/a/d?e=2"},
      {"//other.example/x", "https://other.example/x"},
      {"http://z/", "http://z/"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(base, c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(r->String(), c.want);
  }
}

TEST(URLTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "a.localhost"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"example.com", "127.example.com", "10.0.0.1", "localhost.example"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace tovane::net

namespace tovane::net {
namespace {}  // namespace
}  // namespace tovane::net
