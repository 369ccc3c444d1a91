#include "net/encoding.h"

#include <gtest/gtest.h>

#include "net/dial.h"
#include "net/url.h"

namespace tovane::net {
namespace {

TEST(PercentEncode, WritesEveryByteItsCallerRefusesInUpperCaseHex) {
  const auto digits_only = [](unsigned char c) { return c >= '0' && c <= '9'; };
  EXPECT_EQ(PercentEncode("", digits_only), "");
  EXPECT_EQ(PercentEncode("1a2", digits_only), "1%612");
  EXPECT_EQ(PercentEncode(std::string("\x00\x0f\xff", 3), digits_only), "%00%0F%FF");
}

// The proxy's user and password are decoded before they go into
// Proxy-Authorization; a '%' that begins no escape stays.
TEST(PercentDecode, TheProxyCredentialsAsTheyAreSent) {
  const struct {
    std::string proxy;
    std::string want;  // user:password as sent
  } cases[] = {
      {"http://user%40corp:p%3Ass%2fw@proxy:3128", "user@corp:p:ss/w"},
      {"http://%e2%82%AC:x@proxy", "\xE2\x82\xAC:x"},
      {"http://a%:100%25@proxy", "a%:100%"},
      {"http://a%4:b%zz@proxy", "a%4:b%zz"},
      {"http://a%+f:b%-1@proxy", "a%+f:b%-1"},  // a sign is no hexadecimal digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto url = ParseURL(c.proxy);
    ASSERT_TRUE(url.ok()) << url.error().Text();
    EXPECT_EQ(ProxyAuthorization(*url), "Basic " + Base64(c.want));
  }
}

}  // namespace
}  // namespace tovane::net
