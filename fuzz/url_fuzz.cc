// URL parsing, redirect resolution and the proxy rule with NO_PROXY.
// Input: lines: a URL, a redirect Location, a NO_PROXY list, a proxy value.
// A parsed URL must read back from its text form as the same URL; the rule
// must treat a NO_PROXY list as its entries one by one, and an entry without
// a host (":", "[]", ".:80") must match nothing.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "base/quote.h"
#include "check.h"
#include "net/errors.h"
#include "net/proxy_rules.h"
#include "net/tcp.h"
#include "net/url.h"

namespace {

using tovane::Quote;
using tovane::net::URL;

std::string Fields(const URL& u) {
  return Quote(u.scheme) + (u.has_authority ? " //" : " -") + Quote(u.username) +
         (u.has_password ? ":" : " ") + Quote(u.password) + " @" + Quote(u.host) + " :" +
         Quote(u.port) + " " + Quote(u.path) + (u.has_query ? " ?" : " -") + Quote(u.raw_query) +
         " #" + Quote(u.fragment);
}

/// `from` names the input, for the messages.
void CheckReadsBack(const URL& u, const std::function<std::string()>& from) {
  const std::string text = u.String();
  auto again = tovane::net::ParseURL(text);
  FUZZ_CHECK(again.ok(), from() + "\ntext " + Quote(text) + ": " + again.error().Text());
  FUZZ_CHECK(Fields(*again) == Fields(u), from() + "\n" + Fields(u) + "\n" + Fields(*again));
  FUZZ_CHECK(again->Authority() == u.Authority(), from());

  // The Host header and CONNECT line name the same host and port.
  if (!u.host.empty()) {
    auto host = tovane::net::ParseURL("http://" + u.Authority() + "/");
    FUZZ_CHECK(host.ok() && host->host == u.host && host->port == u.port,
               from() + "\nauthority " + Quote(u.Authority()));
  }
  // The dial goes to the port the URL names, or to none at all.
  if (!u.port.empty()) {
    unsigned long value = 0;
    for (char c : u.port) value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000000ul);
    auto port = tovane::net::DialPort(u);
    FUZZ_CHECK(port.ok() == (value <= 65535), from());
    FUZZ_CHECK(!port.ok() || static_cast<unsigned long>(*port) == value, from());
  }
}

/// Whether a NO_PROXY entry names no host: nothing is left of it once the
/// white space around it, a ":port", the brackets and one leading dot (the
/// mark of "this domain and below") are taken away. ":", "[]:443" and ".:80"
/// have no host; "..", a domain of empty labels, has one. In an entry that
/// opens a bracket the port comes after the closing one: the host of "[:" is
/// ":", as in an unclosed "[::1".
bool HostlessEntry(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) return false;  // an address range
  const auto space = [](char c) {
    return std::string_view(" \t\n\r\f\v").find(c) != std::string_view::npos;
  };
  while (!entry.empty() && space(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && space(entry.back())) entry.remove_suffix(1);
  std::string e(entry);
  if (const auto colon = e.rfind(':');
      colon != std::string::npos &&
      e.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      (!e.starts_with('[') || (colon > 0 && e[colon - 1] == ']'))) {
    e.erase(colon);
  }
  std::erase(e, '[');
  std::erase(e, ']');
  return e.empty() || e == ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = tovane::fuzz::AsText(data, size);
  const std::string raw(tovane::fuzz::NextPart(rest, '\n'));
  const std::string location(tovane::fuzz::NextPart(rest, '\n'));
  const std::string no_proxy(tovane::fuzz::NextPart(rest, '\n'));
  const std::string proxy(tovane::fuzz::NextPart(rest, '\n'));

  auto u = tovane::net::ParseURL(raw);
  if (!u.ok()) return 0;
  const auto from = [&] { return "url " + Quote(raw); };
  CheckReadsBack(*u, from);
  (void)u->RequestTarget();
  (void)u->EffectivePort();
  (void)tovane::net::TransportErrorText("GET", raw, "cause");

  if (auto next = tovane::net::ResolveReference(*u, location); next.ok()) {
    CheckReadsBack(*next, [&] { return from() + " location " + Quote(location); });
  }

  const int port = u->EffectivePort();
  const bool all = tovane::net::NoProxyMatches(no_proxy, u->host, port);
  bool any = false;
  std::string_view entries = no_proxy;
  while (entries.data() != nullptr) {
    const std::string_view entry = tovane::fuzz::NextPart(entries, ',');
    const bool one = tovane::net::NoProxyMatches(entry, u->host, port);
    FUZZ_CHECK(!one || !HostlessEntry(entry),
               from() + "\nthe entry " + Quote(entry) + " has no host yet matched");
    any = any || one;
  }
  FUZZ_CHECK(all == any, from() + "\nNO_PROXY " + Quote(no_proxy));

  const tovane::net::EnvLookup env = [&](const char* name) {
    const std::string n = name;
    if (n == "HTTPS_PROXY" || n == "HTTP_PROXY") return proxy;
    if (n == "NO_PROXY") return no_proxy;
    return std::string();
  };
  if (auto chosen = tovane::net::ProxyForURL(*u, env); chosen.ok() && chosen->has_value()) {
    const URL& p = **chosen;
    // Any scheme: the dial refuses one it does not speak, in one wording.
    FUZZ_CHECK(!p.scheme.empty() && !p.host.empty(), from() + "\nproxy " + Quote(proxy));
    FUZZ_CHECK(!all, from());
  }
  return 0;
}
