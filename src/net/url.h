#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace tovane::net {

/// A parsed absolute or relative URL. Components keep their raw (escaped)
/// form; nothing is normalised except the scheme's letter case.
struct URL {
  std::string scheme;  // lower case; empty when none
  bool has_authority = false;
  std::string username;
  std::string password;
  bool has_password = false;
  std::string host;  // without port; IPv6 without brackets
  std::string port;  // digits, possibly empty
  std::string path;
  std::string raw_query;
  bool has_query = false;
  std::string fragment;

  /// "host" or "host:port", with brackets for IPv6: what goes in `Host`.
  std::string Authority() const;
  /// Whether the scheme is spoken over TLS (https, wss).
  bool OverTLS() const { return scheme == "https" || scheme == "wss"; }
  /// The port as a number, or the scheme's default (80/443), or -1.
  int EffectivePort() const;
  /// Path (or "/") and query: the target of an HTTP request line.
  std::string RequestTarget() const;
  /// RequestTarget() as it goes on the wire: byte for byte, except the bytes
  /// a request line cannot carry (blanks, controls, non-ASCII), which are
  /// percent-encoded in upper-case hex.
  std::string WireTarget() const;
  /// The URL as text, with any password replaced by "***".
  std::string Redacted() const;
  /// The URL as text.
  std::string String() const;
};

/// Parses `raw`; fails with "parse \"<raw>\": <reason>".
Result<URL> ParseURL(std::string_view raw);

/// Resolves `ref` (a redirect's Location) against `base`.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

/// Whether `host` is localhost or a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

/// `raw` with the password of any user information shown as "***".
std::string RedactURL(std::string_view raw);

}  // namespace tovane::net
