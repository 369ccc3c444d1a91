// Checks of the server's answer to the upgrade request.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/quote.h"
#include "net/beast_ws_detail.h"

namespace tovane::net::beastws::detail {
namespace {

// Appended to the client key before hashing in ExpectedAccept.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips only spaces and tabs, at both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The four-iterator form returns false for different lengths, so only whole tokens match, with
  // ASCII case ignored.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Collects every field of that name, since a header may be sent more than once.
std::vector<std::string_view> Values(const UpgradeResponse& res, http::field name) {
  std::vector<std::string_view> out;
  auto [first, last] = res.base().equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->value());
  return out;
}

// An absent header reads as an empty string, the same as an empty value.
std::string FirstValue(const UpgradeResponse& res, http::field name) {
  auto it = res.base().find(name);
  return it == res.base().end() ? std::string() : std::string(it->value());
}

// Every comma-separated element of every value, trimmed, empty ones left out.
std::vector<std::string_view> Elements(const UpgradeResponse& res, http::field name) {
  std::vector<std::string_view> out;
  for (std::string_view v : Values(res, name)) {
    while (true) {
      const auto comma = v.find(',');
      const std::string_view e = Trim(v.substr(0, comma));
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const UpgradeResponse& res, http::field name, std::string_view token) {
  const auto elements = Elements(res, name);
  // Any single element equal to the token is enough.
  return std::any_of(elements.begin(), elements.end(),
                     [&](std::string_view e) { return EqualFold(e, token); });
}

Error Violation(std::string text) { return NewError("WebSocket protocol violation: " + text); }

}  // namespace

std::string ExpectedAccept(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // SHA1 is OpenSSL's one-shot digest, written into a 20-byte buffer.
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 of the 20-byte digest is 4 × 7 = 28 characters, plus the terminator that
  // EVP_EncodeBlock writes, for 29 bytes.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  // n counts the characters without the terminator.
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

Error CheckUpgradeResponse(const UpgradeResponse& res, std::string_view key) {
  // Any status other than 101, a redirect included, is refused here.
  if (res.result_int() != 101) {
    return NewError("expected handshake response status code 101 but got " +
                    std::to_string(res.result_int()));
  }
  // Tokens are matched within comma lists, so "keep-alive, upgrade" passes.
  if (!HasToken(res, http::field::connection, "Upgrade")) {
    return Violation("Connection header " + Quote(FirstValue(res, http::field::connection)) +
                     " does not contain Upgrade");
  }
  if (!HasToken(res, http::field::upgrade, "websocket")) {
    return Violation("Upgrade header " + Quote(FirstValue(res, http::field::upgrade)) +
                     " does not contain websocket");
  }
  const std::string accept = FirstValue(res, http::field::sec_websocket_accept);
  // A missing header gives an empty string, which never matches the 28-character expected value.
  if (accept != ExpectedAccept(key)) {
    return Violation("invalid Sec-WebSocket-Accept " + Quote(accept) + ", key " + Quote(key));
  }
  // Any non-empty subprotocol is refused, whatever the request offered.
  if (const std::string protocol = FirstValue(res, http::field::sec_websocket_protocol);
      !protocol.empty()) {
    return Violation("unexpected Sec-WebSocket-Protocol from server: " + Quote(protocol));
  }
  // Every extension element across all the fields is listed, for example "[a, b]".
  if (const auto extensions = Elements(res, http::field::sec_websocket_extensions);
      !extensions.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < extensions.size(); ++i) {
      if (i > 0) list += ", ";
      list += extensions[i];
    }
    list += "]";
    return NewError("WebSocket protcol violation: unsupported extensions from server: " + list);
  }
  return {};
}

}  // namespace tovane::net::beastws::detail
