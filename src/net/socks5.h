#pragma once

// The client side of a SOCKS5 proxy's tunnel (RFC 1928), with the user name
// and password of RFC 1929 when the proxy's URL carries them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/socket_conn.h"
#include "net/url.h"

namespace tovane::net {

/// The most bytes SOCKS5 carries in a host name, a user name or a password:
/// each goes behind a one-byte length.
inline constexpr std::size_t kSocks5MaxField = 255;

/// What a SOCKS5 handshake sends, checked and encoded before the proxy is
/// dialled, so that a name or credential SOCKS5 cannot carry fails before
/// anything is sent.
struct Socks5Handshake {
  std::string greeting;  ///< the methods offered
  std::string login;     ///< the RFC 1929 request, or "" without credentials
  std::string user;      ///< the decoded user name, for messages
  std::string request;   ///< CONNECT to the target
};

/// The handshake for a tunnel to `host`:`port` through `proxy`: the user name
/// and password of its URL percent-decoded; `host` sent as a domain name, or
/// as an address when it is an IPv4 or IPv6 literal (the proxy looks names
/// up, under socks5:// as under socks5h://).
Result<Socks5Handshake> PlanSocks5(const URL& proxy, const std::string& host, int port);

/// Runs `handshake` on `conn`, a connection to the proxy, until the proxy
/// has opened the tunnel; nothing of the target's is read. Each read waits
/// until `deadline` at most; `ctx`, bound to `conn` by the caller, names the
/// failure of one cut short. Failures read "<what failed>" without prefix.
Error RunSocks5(const Context& ctx, SocketConn& conn, const Socks5Handshake& handshake,
                Clock::time_point deadline);

/// How many bytes the proxy's reply to CONNECT takes, judged from `got`, its
/// first bytes: more than `got` while it is incomplete, or exactly
/// `got.size()` once it is whole. Fails for a refusal (the reply's
/// code and its meaning) and for an answer that is not a SOCKS5 reply.
Result<std::size_t> Socks5ReplySize(std::string_view got);

/// The meaning of SOCKS5 reply code `code` (RFC 1928, section 6).
std::string Socks5ReplyText(unsigned char code);

}  // namespace tovane::net
