/*
 * Unit tests for the frame codec and the handshake helpers: masking against a byte-by-byte
 * reference, header encoding and parsing across length boundaries, close payloads, and the key,
 * accept value, response check and request serialization.
 */
#include "ws/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_config.h"
#include "net/http1.h"
#include "net/url.h"
#include "ws/handshake.h"

namespace tovane::ws {
namespace {

TEST(WsFrameTest, MaskMatchesBytewiseXorAtEveryPhaseAndLength) {
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  // Lengths below, at and above one 8-byte word exercise both the word loop and the tail, each at
  // phases 0 to 3.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 31u, 64u, 1000u}) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::string data(len, '\0');
      for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 7 + 3);
      std::string want = data;
      for (std::size_t i = 0; i < len; ++i) {
        want[i] = static_cast<char>(want[i] ^ key[(phase + i) % 4]);
      }
      ApplyMask(data, key, phase);
      EXPECT_EQ(data, want) << len << "/" << phase;
    }
  }
}

TEST(WsFrameTest, ClientHeadersRoundTripAtLengthBoundaries) {
  const MaskKey key{1, 2, 3, 4};
  // 125/126 and 65535/65536 straddle the switches from 7-bit to 16-bit and from 16-bit to 64-bit
  // lengths; 1 << 40 needs all 8 length bytes.
  for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    std::uint8_t buf[kMaxClientHeader];
    const std::size_t n = EncodeClientHeader(Opcode::kBinary, len, key, buf);
    EXPECT_EQ(n, ClientHeaderSize(len));
    std::string err;
    const auto h = ParseHeader({reinterpret_cast<const char*>(buf), n}, err);
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(h->fin);
    EXPECT_TRUE(h->masked);
    EXPECT_EQ(h->opcode, 2);
    EXPECT_EQ(h->length, len);
    EXPECT_EQ(h->key, key);
    EXPECT_EQ(h->size, n);
    // One byte short is "need more", never a misparse.
    EXPECT_FALSE(ParseHeader({reinterpret_cast<const char*>(buf), n - 1}, err).has_value());
  }
}

TEST(WsFrameTest, ClosePayloads) {
  ClosePayload cp;
  std::string err;
  EXPECT_TRUE(ParseClosePayload({}, cp, err));
  EXPECT_EQ(cp.code, kStatusNoStatus);
  const std::string bye = EncodeClosePayload(1001, "bye");
  // The status goes first, high byte first, followed by the reason unchanged.
  EXPECT_EQ(bye, std::string("\x03\xe9"
                             "bye",
                             5));
  EXPECT_TRUE(ParseClosePayload(bye, cp, err));
  EXPECT_EQ(cp.code, 1001);
  EXPECT_EQ(cp.reason, "bye");
  EXPECT_EQ(EncodeClosePayload(kStatusNoStatus, "ignored"), "");
  // A 200-byte reason is cut so that the whole payload is 125 bytes: 2 status bytes plus 123.
  EXPECT_EQ(EncodeClosePayload(1000, std::string(200, 'r')).size(), 125u);
  EXPECT_FALSE(ParseClosePayload(std::string("\x03", 1), cp, err));
  // Each of these lies outside the ranges ValidCloseCode accepts, 1005 and 1006 included.
  for (int bad : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    const char raw[2] = {static_cast<char>(bad >> 8), static_cast<char>(bad & 0xFF)};
    EXPECT_FALSE(ParseClosePayload({raw, 2}, cp, err)) << bad;
  }
  // The edges of each accepted range.
  for (int good : {1000, 1003, 1007, 1014, 3000, 4999}) {
    EXPECT_TRUE(ParseClosePayload(EncodeClosePayload(good, ""), cp, err)) << good;
  }
}

TEST(WsHandshakeTest, KeyAndAccept) {
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto a = NewHandshakeKey();
  auto b = NewHandshakeKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // 16 random bytes become 24 base64 characters.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
}

TEST(WsHandshakeTest, TokensAreFoundInAnyValueAndCase) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // The Connection token appears only in the second Connection field and in another case, Upgrade
  // lists websocket among other tokens, and an empty protocol value and blank extension elements
  // are tolerated.
  const HeaderList ok = {{"connection", "keep-alive"},   {"Connection", " upgrade "},
                         {"UPGRADE", "h2c, WebSocket"},  {"Sec-WebSocket-Accept", AcceptFor(key)},
                         {"Sec-WebSocket-Protocol", ""}, {"Sec-WebSocket-Extensions", " , "}};
  EXPECT_FALSE(CheckUpgradeResponse(101, ok, key));
  // Elements are compared whole, so "Upgradex" does not count as Upgrade.
  EXPECT_EQ(CheckUpgradeResponse(101, {{"Connection", "Upgradex"}}, key).Text(),
            "WebSocket protocol violation: Connection header \"Upgradex\" does not contain "
            "Upgrade");
}

TEST(WsHandshakeTest, RequestCarriesExactlyTheHandshakeHeaders) {
  auto url = net::ParseURL("wss://ws.example:8443/ssh?x=1");
  ASSERT_TRUE(url.ok());
  // The fixed handshake headers come before the extra one, the port stays in Host, and the target
  // keeps the query.
  EXPECT_EQ(net::SerializeRequest(UpgradeRequest(*url, "k", {{"Authorization", "Bearer t"}})),
            "GET /ssh?x=1 HTTP/1.1\r\nHost: ws.example:8443\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n"
            "User-Agent: tovane-ssh-proxy/" +
                std::string(build::kVersion) + "\r\nAuthorization: Bearer t\r\n\r\n");
}

}  // namespace
}  // namespace tovane::ws
