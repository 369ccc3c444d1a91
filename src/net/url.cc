#include "net/url.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "net/encoding.h"

namespace tovane::net {
namespace {

Error ParseError(std::string_view raw, std::string_view reason) {
  return NewError("parse " + Quote(raw) + ": " + std::string(reason));
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters allowed in a host name as written in a URL.
bool IsHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || u >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

Error ParseAuthority(std::string_view raw, std::string_view auth, URL& u) {
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    const auto info = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      u.username = std::string(info.substr(0, colon));
      u.password = std::string(info.substr(colon + 1));
      u.has_password = true;
    } else {
      u.username = std::string(info);
    }
  }
  std::string_view host = auth;
  std::string_view port;
  const bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') {
      return ParseError(raw, "invalid port " + Quote(port) + " after host");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // the colon
    if (!std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return ParseError(raw,
                        "invalid port " + Quote(std::string(":").append(port)) + " after host");
    }
  }
  for (char c : host) {
    // Brackets only enclose an IPv6 literal: elsewhere the host's text form
    // would not read back as the same host.
    const bool stray_bracket = c == '[' || (c == ']' && !bracketed);
    if (!IsHostChar(c) || stray_bracket) {
      return ParseError(raw, "invalid character " + Quote(std::string(1, c)) + " in host name");
    }
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return ParseError(raw, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, '+', '-', '.' before the first ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.scheme = AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const auto auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    if (Error e = ParseAuthority(raw, auth, u)) return e;
  } else if (u.scheme.empty()) {
    // A colon in the first segment of a relative path would read as a scheme.
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

int URL::EffectivePort() const {
  if (!port.empty()) {
    if (port.size() > 5) return -1;
    return std::stoi(port);
  }
  if (OverTLS()) return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return -1;
}

std::string URL::RequestTarget() const {
  std::string out = path.empty() ? "/" : path;
  if (has_query) out += "?" + raw_query;
  return out;
}

std::string URL::WireTarget() const {
  // Blanks, controls and non-ASCII bytes cannot stand in a request line.
  return PercentEncode(RequestTarget(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

namespace {
std::string Render(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_authority) {
    out += "//";
    if (!u.username.empty() || u.has_password) {
      out += u.username;
      if (u.has_password) out += ":" + (redact ? std::string("***") : u.password);
      out += "@";
    }
    out += u.Authority();
  }
  out += u.path;
  if (u.has_query) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}
}  // namespace

std::string URL::Redacted() const { return Render(*this, true); }
std::string URL::String() const { return Render(*this, false); }

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  TRY(URL r, ParseURL(ref));
  if (!r.scheme.empty()) return r;
  r.scheme = base.scheme;
  if (r.has_authority) return r;
  r.has_authority = base.has_authority;
  r.username = base.username;
  r.password = base.password;
  r.has_password = base.has_password;
  r.host = base.host;
  r.port = base.port;
  if (r.path.empty()) {
    r.path = base.path;
    if (!r.has_query) {
      r.raw_query = base.raw_query;
      r.has_query = base.has_query;
    }
  } else if (r.path.front() != '/') {
    const auto slash = base.path.rfind('/');
    r.path =
        (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + r.path;
  }
  return r;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = AsciiLower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  if (h.size() > 10 && h.substr(h.size() - 10) == ".localhost") return true;
  if (h.substr(0, 4) != "127.") return false;
  // 127.x.y.z with numeric parts only
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace tovane::net

namespace tovane::net {

std::string RedactURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u.ok() || !u->has_password) return std::string(raw);
  return u->Redacted();
}

}  // namespace tovane::net
