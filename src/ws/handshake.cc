/*
 * Builds the client side of the WebSocket opening handshake and checks the server's answer. A key
 * from NewHandshakeKey goes into UpgradeRequest and later into CheckUpgradeResponse, which
 * recomputes the expected accept value with AcceptFor. Header tokens are found by splitting every
 * value of a field on commas and trimming each piece.
 */
#include "ws/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"
#include "net/encoding.h"
#include "net/header_list.h"
#include "net/user_agent.h"

namespace tovane::ws {
namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Every comma-separated element of every value of `name`, trimmed.
std::vector<std::string_view> Elements(const std::vector<std::string>& values) {
  // Empty pieces stay in the output, so "a, ,b" yields "a", "" and "b"; callers either skip them
  // or never match them.
  std::vector<std::string_view> out;
  for (const std::string& v : values) {
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      out.push_back(Trim(rest.substr(0, comma), net::kOptionalSpace));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  const auto values = net::HeaderValues(headers, name);
  for (std::string_view e : Elements(values)) {
    // net::SameName does the comparison, and the tests expect tokens to match in any case.
    if (net::SameName(e, token)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> NewHandshakeKey() {
  unsigned char raw[kKeyBytes];
  // RAND_bytes returns 1 only on success; any other result is reported as an error instead of a
  // key being made.
  if (RAND_bytes(raw, sizeof raw) != 1) return NewError("secure random source failed");
  return net::Base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string AcceptFor(const std::string& key) {
  const std::string input = key + std::string(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The accept value is the base64 of the SHA-1 of the key text followed by the fixed GUID; the
  // key is used as its base64 text, not decoded.
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return net::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

net::WireRequest UpgradeRequest(const net::URL& url, const std::string& key,
                                const HeaderList& extra) {
  net::WireRequest request;
  request.method = "GET";
  request.scheme = url.scheme;
  request.authority = url.Authority();
  request.target = url.RequestTarget();
  request.headers = {
      {"Connection", "Upgrade"},  {"Upgrade", "websocket"},         {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", key}, {"User-Agent", net::UserAgent()},
  };
  // The extra headers follow the fixed ones unchanged; nothing here removes duplicates.
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  return request;
}

Error CheckUpgradeResponse(int status, const HeaderList& headers, const std::string& key) {
  if (status != 101) {
    return NewError("expected handshake response status code 101 but got " +
                    std::to_string(status));
  }
  if (!HasToken(headers, "Connection", "Upgrade")) {
    return NewError("WebSocket protocol violation: Connection header " +
                    Quote(net::FirstHeaderValue(headers, "Connection")) +
                    " does not contain Upgrade");
  }
  if (!HasToken(headers, "Upgrade", "websocket")) {
    return NewError("WebSocket protocol violation: Upgrade header " +
                    Quote(net::FirstHeaderValue(headers, "Upgrade")) +
                    " does not contain websocket");
  }
  const std::string accept = net::FirstHeaderValue(headers, "Sec-WebSocket-Accept");
  // Only the first Sec-WebSocket-Accept value is compared.
  if (accept != AcceptFor(key)) {
    return NewError("WebSocket protocol violation: invalid Sec-WebSocket-Accept " + Quote(accept) +
                    ", key " + Quote(key));
  }
  for (const std::string& proto : net::HeaderValues(headers, "Sec-WebSocket-Protocol")) {
    // Empty values are allowed; any non-empty value fails the handshake.
    if (!proto.empty()) {
      return NewError(
          "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: " +
          Quote(proto));
    }
  }
  std::string named;
  const auto extensions = net::HeaderValues(headers, "Sec-WebSocket-Extensions");
  for (std::string_view e : Elements(extensions)) {
    // The extension name is whatever precedes its first ';'; blank elements are skipped, but the
    // full element, parameters included, goes into the message.
    const std::string_view name = Trim(e.substr(0, e.find(';')), net::kOptionalSpace);
    if (name.empty()) continue;
    if (!named.empty()) named += ", ";
    named += std::string(e);
  }
  if (!named.empty()) {
    return NewError("WebSocket protcol violation: unsupported extensions from server: [" + named +
                    "]");
  }
  return {};
}

}  // namespace tovane::ws
