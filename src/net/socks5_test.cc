/*
 * Checks SOCKS5 planning and reply parsing without a network: each test walks a table of named
 * rows, and SCOPED_TRACE names the row that fails. PlanSocks5 is checked for the exact greeting,
 * login and CONNECT bytes it builds, and for the errors raised by fields that SOCKS5 cannot carry.
 * Socks5ReplySize is checked for how many bytes a partial or whole reply needs, for what a foreign
 * answer or a refusal reports, and for the text of each reply code.
 */
#include "net/socks5.h"

#include <gtest/gtest.h>

#include <string>

namespace tovane::net {
namespace {

using namespace std::string_literals;

// Every proxy text in these tables is expected to parse, since the result is dereferenced without
// a check.
URL Proxy(const std::string& text) { return *ParseURL(text); }

// Each request ends with the port in two bytes, high byte first: 443 is 0x01 0xbb, 8443 is 0x20
// 0xfb and 1 is 0x00 0x01. The greeting offers a second method only when the URL carries a user.
TEST(Socks5Test, WhatTheHandshakeSends) {
  const struct {
    const char* name;
    std::string proxy, host;
    int port;
    std::string greeting, login, request;
  } cases[] = {
      {"no credentials, a name", "socks5://p:1080", "api.example", 443, "\x05\x01\x00"s, "",
       "\x05\x01\x00\x03\x0b"s + "api.example" + "\x01\xbb"s},
      {"socks5h alike", "socks5h://p", "a.b", 8443, "\x05\x01\x00"s, "",
       "\x05\x01\x00\x03\x03"s + "a.b" + "\x20\xfb"s},
      {"an IPv4 literal goes as an address", "socks5://p", "192.0.2.7", 443, "\x05\x01\x00"s, "",
       "\x05\x01\x00\x01\xc0\x00\x02\x07\x01\xbb"s},
      {"an IPv6 literal goes as an address", "socks5://p", "2001:db8::1", 80, "\x05\x01\x00"s, "",
       "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x50"s},
      {"credentials, percent-decoded", "socks5://al%40ce:p%3Ass@p", "h", 1, "\x05\x02\x00\x02"s,
       "\x01\x05"s + "al@ce" + "\x04" + "p:ss", "\x05\x01\x00\x03\x01h\x00\x01"s},
      {"a user without a password", "socks5://bob@p", "h", 1, "\x05\x02\x00\x02"s,
       "\x01\x03"s + "bob" + "\x00"s, "\x05\x01\x00\x03\x01h\x00\x01"s},
      {"a name of 255 bytes", "socks5://p", std::string(255, 'n'), 1, "\x05\x01\x00"s, "",
       "\x05\x01\x00\x03\xff"s + std::string(255, 'n') + "\x00\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanSocks5(Proxy(c.proxy), c.host, c.port);
    ASSERT_TRUE(plan.ok()) << plan.error().Text();
    EXPECT_EQ(plan->greeting, c.greeting);
    EXPECT_EQ(plan->login, c.login);
    EXPECT_EQ(plan->request, c.request);
  }
}

TEST(Socks5Test, WhatSocks5CannotCarryFailsFirst) {
  const std::string long_field(256, 'x');
  const std::string secret = "s3cr%20t";
  const struct {
    const char* name;
    std::string proxy, host;
    std::string want;
  } cases[] = {
      {"a name of 256 bytes", "socks5://p", long_field,
       "host name is 256 bytes long, longer than the 255 that SOCKS5 carries"},
      {"a user name of 256 bytes", "socks5://" + long_field + ":" + secret + "@p", "h",
       "SOCKS5 user name is 256 bytes long, longer than the 255 that SOCKS5 carries"},
      {"a password of 256 bytes", "socks5://u:" + long_field + "@p", "h",
       "SOCKS5 password is 256 bytes long, longer than the 255 that SOCKS5 carries"},
      {"a password without a user", "socks5://:" + secret + "@p", "h",
       "SOCKS5 user name is empty"},
  };
  // Each row must fail in planning, before any proxy is dialled, and the message names the field
  // and its length against the 255-byte limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanSocks5(Proxy(c.proxy), c.host, 443);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().Text(), c.want);
  }
  // Percent-encoded bytes count once decoded: 3 × 86 encoded, 86 decoded.
  std::string encoded;
  // 86 copies of "%41" take 258 encoded bytes but count as 86 decoded ones. With 169 more bytes
  // the password is 255 and passes; with 170 it is 256 and fails.
  for (int i = 0; i < 86; ++i) encoded += "%41";
  EXPECT_TRUE(PlanSocks5(Proxy("socks5://u:" + encoded + std::string(169, 'y') + "@p"), "h", 1).ok());
  EXPECT_FALSE(PlanSocks5(Proxy("socks5://u:" + encoded + std::string(170, 'y') + "@p"), "h", 1).ok());
}

// A whole reply is the four-byte header, the address and a two-byte port: IPv4 is 4+4+2=10, IPv6
// is 4+16+2=22, a 9-byte name is 4+1+9+2=16 and an empty name is 7. A reply that is still short
// asks for more than has arrived, for example 4 when nothing has come yet.
TEST(Socks5Test, RepliesAndTheirLengths) {
  const struct {
    const char* name;
    std::string got;
    std::size_t size;  // 0: fails with `error`
    std::string error;
  } cases[] = {
      {"nothing yet", "", 4, ""},
      {"one byte", "\x05"s, 4, ""},
      {"success, type not yet seen", "\x05\x00"s, 5, ""},
      {"IPv4", "\x05\x00\x00\x01\x7f"s, 10, ""},
      {"IPv6", "\x05\x00\x00\x04\x00"s, 22, ""},
      {"a name of 9 bytes", "\x05\x00\x00\x03\x09"s, 16, ""},
      {"an empty name", "\x05\x00\x00\x03\x00"s, 7, ""},
      {"not SOCKS5", "HTTP/1.0 400"s, 0, "not a SOCKS5 proxy: its answer begins with byte 0x48"},
      {"a SOCKS4 answer", "\x00\x5a"s, 0, "not a SOCKS5 proxy: its answer begins with byte 0x00"},
      {"unknown address type", "\x05\x00\x00\x02\x00"s, 0,
       "SOCKS5 reply has unknown address type 0x02"},
      {"refused before its address", "\x05\x05"s, 0,
       "proxy refused the tunnel: SOCKS5 reply 5 (connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = Socks5ReplySize(c.got);
    if (c.size == 0) {
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.error().Text(), c.error);
    } else {
      ASSERT_TRUE(size.ok()) << size.error().Text();
      EXPECT_EQ(*size, c.size);
    }
  }
}

TEST(Socks5Test, EveryReplyCodeHasItsMeaning) {
  const char* const meanings[] = {
      "general SOCKS server failure", "connection not allowed by ruleset",
      "network unreachable",          "host unreachable",
      "connection refused",           "TTL expired",
      "command not supported",        "address type not supported",
  };
  // Codes 1 to 8 index meanings at code - 1, and a nonzero code fails whatever follows it.
  for (unsigned char code = 1; code <= 8; ++code) {
    auto size = Socks5ReplySize("\x05"s + static_cast<char>(code) + "\x00\x01"s);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().Text(), "proxy refused the tunnel: SOCKS5 reply " +
                                       std::to_string(code) + " (" + meanings[code - 1] + ")");
  }
  // Codes past 8, up to 255, all read "unassigned".
  EXPECT_EQ(Socks5ReplySize("\x05\x09"s).error().Text(),
            "proxy refused the tunnel: SOCKS5 reply 9 (unassigned)");
  EXPECT_EQ(Socks5ReplySize("\x05\xff"s).error().Text(),
            "proxy refused the tunnel: SOCKS5 reply 255 (unassigned)");
}

}  // namespace
}  // namespace tovane::net
