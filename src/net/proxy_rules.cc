#include "net/proxy_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"
#include "base/text.h"

namespace tovane::net {
namespace {

std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  // The upper-case name wins only when non-empty: HTTPS_PROXY="" with https_proxy set yields the
  // lower-case value.
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

// Matches an IPv4/IPv6 address against "addr/bits".
bool CidrMatches(std::string_view cidr, std::string_view host) {
  const auto slash = cidr.find('/');
  const std::string net(cidr.substr(0, slash));
  // Reached only for entries that contain '/', so the slash is there. Both sides are parsed to
  // bytes, so different spellings of one address compare equal.
  const int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16] = {}, b[16] = {};
  int len;
  // The network and the host must parse in the same family: an IPv4 host never matches an IPv6
  // range, and a host name matches no range at all.
  if (inet_pton(AF_INET, net.c_str(), a) == 1 &&
      inet_pton(AF_INET, std::string(host).c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 &&
             inet_pton(AF_INET6, std::string(host).c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

/// `value`, a proxy setting that does not parse, with the password of its
/// user information shown as "***": the parser cannot say where it is, so
/// the authority is cut here as a URL's is (after "//", up to '/', '?' or
/// '#'), and the user information runs to its last '@'.
std::string RedactProxyValue(std::string_view value) {
  const auto slashes = value.find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t end = std::min(value.find_first_of("/?#", start), value.size());
  const auto at = value.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  const auto colon = value.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, colon + 1)) + "***" + std::string(value.substr(at));
}

}  // namespace

ProxyRule EnvironmentProxyRule() {
  return [](const URL& target) { return ProxyForURL(target); };
}

std::string ProcessEnv(const char* name) {
  // getenv's null for an unset variable becomes empty, so callers see unset and empty alike.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, int port) {
  const std::string host = AsciiLower(host_in);
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string entry = AsciiLower(Trim(no_proxy.substr(0, comma)));
    // Each entry is trimmed and lower-cased, so " Example.COM " matches "example.com". Empty
    // pieces from ",," or a trailing comma are skipped below.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (CidrMatches(entry, host)) return true;
      continue;
    }
    // An optional ":port" must match too. IPv6 entries come in brackets.
    std::string entry_host = entry;
    int entry_port = 0;
    if (!entry.empty() && entry.front() == '[') {
      const auto close = entry.find(']');
      entry_host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        entry_port = std::atoi(entry.c_str() + close + 2);
      }
    } else if (const auto colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      // Only a single colon splits "host:port"; an unbracketed entry with several colons, such as
      // "::1", is taken whole as a host.
      entry_host = entry.substr(0, colon);
      entry_port = std::atoi(entry.c_str() + colon + 1);
    }
    // Port 0 matches any port; it comes from an entry without a port or one atoi cannot read.
    // "a.example:8443" is skipped for an https target on 443.
    if (entry_port != 0 && entry_port != port) continue;
    // ".example.com" and "*.example.com" both reduce to "example.com", which then matches that
    // name and its subdomains.
    if (entry_host.starts_with('.')) entry_host.erase(0, 1);
    if (entry_host.starts_with("*.")) entry_host.erase(0, 2);
    // An entry without a host (":443", "[]", ".") names no host at all.
    if (entry_host.empty()) continue;
    if (host == entry_host) return true;
    // The suffix must follow a '.', so "ample.com" does not match "example.com". An empty
    // entry_host would pass this test for any host ending in '.', which the empty check above
    // prevents.
    if (host.size() > entry_host.size() && host.ends_with(entry_host) &&
        host[host.size() - entry_host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<URL>> ProxyForURL(const URL& target, const EnvLookup& env) {
  const std::string value = target.OverTLS() ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                             : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::optional<URL>();
  // Loopback targets go direct before NO_PROXY is consulted, whatever the variables hold.
  if (IsLoopbackHost(target.host)) return std::optional<URL>();
  if (NoProxyMatches(FirstSet(env, "NO_PROXY", "no_proxy"), target.host, target.EffectivePort())) {
    return std::optional<URL>();
  }
  auto parsed = ParseURL(value);
  if (!parsed.ok() || parsed->scheme.empty() || !parsed->has_authority) {
    // "host:port" without a scheme means an http proxy.
    parsed = ParseURL("http://" + value);
  }
  // Only the redacted value reaches the error text.
  if (!parsed.ok() || parsed->host.empty()) {
    return NewError("invalid proxy address " + Quote(RedactProxyValue(value)));
  }
  return std::optional<URL>(std::move(*parsed));
}

}  // namespace tovane::net
