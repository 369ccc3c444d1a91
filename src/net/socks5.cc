/*
 * Builds the byte messages of a SOCKS5 CONNECT handshake ahead of time and then plays them over a
 * SocketConn. PlanSocks5 encodes the greeting, the optional RFC 1929 login and the connect
 * request. RunSocks5 sends them in order, reading each fixed-size answer with Exchange and
 * ReadExactly. The reply is variable-length, so it grows in steps whose sizes Socks5ReplySize
 * works out from the bytes read so far. When the context has ended, its failure is reported in
 * place of the I/O error it caused.
 */
#include "net/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "base/quote.h"
#include "net/encoding.h"
#include "net/errors.h"

namespace tovane::net {
namespace {

constexpr unsigned char kVersion = 5;
constexpr unsigned char kLoginVersion = 1;  // of the RFC 1929 subnegotiation
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kLogin = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIPv4 = 0x01;
constexpr unsigned char kDomain = 0x03;
constexpr unsigned char kIPv6 = 0x04;
constexpr unsigned char kSucceeded = 0x00;

/// A reply's fixed part: version, code, reserved byte and address type; the
/// address and a two-byte port follow.
constexpr std::size_t kReplyFixed = 4;
constexpr std::size_t kPortBytes = 2;
/// A reply's first bytes, enough to tell its length whatever the address type.
constexpr std::size_t kReplyLengthKnown = kReplyFixed + 1;

// Formats as "0x" and two lowercase digits: 255 gives "0xff". That is four characters plus the
// terminator, well inside the buffer.
std::string Hex(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

// std::string(1, c) keeps a zero byte as a real character, so kNoAuth and a reserved 0 add one
// byte each.
std::string Byte(unsigned char b) { return std::string(1, static_cast<char>(b)); }

Error NotSocks5(unsigned char first) {
  return NewError("not a SOCKS5 proxy: its answer begins with byte " + Hex(first));
}

/// `field` behind its one-byte length; fails when it is longer than SOCKS5
/// carries.
Result<std::string> Counted(std::string_view what, const std::string& field) {
  // The length must fit the single length byte. A five-byte field "proxy" becomes the byte 5
  // followed by the five characters.
  if (field.size() > kSocks5MaxField) {
    return NewError(std::string(what) + " is " + std::to_string(field.size()) +
                    " bytes long, longer than the " + std::to_string(kSocks5MaxField) +
                    " that SOCKS5 carries");
  }
  return Byte(static_cast<unsigned char>(field.size())) + field;
}

/// Reads exactly `n` more bytes onto `got`.
Error ReadExactly(const Context& ctx, SocketConn& conn, std::string& got, std::size_t n,
                  Clock::time_point deadline) {
  // The string grows by n up front so ReadSome can fill it in place. On failure it shrinks back,
  // so callers only see bytes that really arrived.
  const std::size_t before = got.size();
  got.resize(before + n);
  std::size_t have = before;
  while (have < got.size()) {
    const IoResult r = conn.ReadSome(std::span<char>(got.data() + have, got.size() - have), deadline);
    if (r.status == IoStatus::kOk) {
      have += r.n;
      continue;
    }
    got.resize(have);
    // The context is checked first: when it ends, the connection is interrupted, and its cause is
    // more useful than kInterrupted.
    if (Error e = ContextFailure(ctx)) return e;
    if (r.status == IoStatus::kTimeout) return NewError("i/o timeout");
    // EOF after part of this read is a truncation. EOF before any byte goes to IoFailure like
    // other endings.
    if (r.status == IoStatus::kEof && have > before) return NewError("unexpected EOF");
    return IoFailure(ctx, r);
  }
  return {};
}

/// Sends `bytes`, then reads the proxy's two-byte answer.
Result<std::string> Exchange(const Context& ctx, SocketConn& conn, const std::string& bytes,
                             std::size_t answer, Clock::time_point deadline) {
  const IoResult w = conn.WriteAll(bytes, deadline);
  if (w.status != IoStatus::kOk) {
    // A timeout becomes "i/o timeout" only while the context is still live. Otherwise the
    // context's own failure wins through IoFailure.
    if (w.status == IoStatus::kTimeout && ContextFailure(ctx).ok()) return NewError("i/o timeout");
    return IoFailure(ctx, w);
  }
  std::string got;
  if (Error e = ReadExactly(ctx, conn, got, answer, deadline)) return e;
  return got;
}

/// The error of a failed step, named by the step unless the context ended.
Error StepFailure(const Context& ctx, std::string_view step, Error cause) {
  if (Error e = ContextFailure(ctx)) return e;
  return Wrap(std::string(step) + ": ", std::move(cause));
}

}  // namespace

std::string Socks5ReplyText(unsigned char code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unassigned";
  }
}

Result<Socks5Handshake> PlanSocks5(const URL& proxy, const std::string& host, int port) {
  Socks5Handshake plan;
  // A password that is present but empty still asks for login.
  const bool login = !proxy.username.empty() || proxy.has_password;
  plan.greeting = Byte(kVersion);
  // Version, method count, methods: 05 02 00 02 with login, 05 01 00 without.
  plan.greeting += login ? Byte(2) + Byte(kNoAuth) + Byte(kLogin) : Byte(1) + Byte(kNoAuth);
  if (login) {
    plan.user = PercentDecode(proxy.username);
    // The check runs after decoding, so a user name that decodes to nothing is refused here rather
    // than sent as a zero-length field.
    if (plan.user.empty()) return NewError("SOCKS5 user name is empty");
    TRY(const std::string user, Counted("SOCKS5 user name", plan.user));
    TRY(const std::string password, Counted("SOCKS5 password", PercentDecode(proxy.password)));
    plan.login = Byte(kLoginVersion) + user + password;
  }
  // Version, CONNECT, the reserved zero byte, then the address type and address.
  plan.request = Byte(kVersion) + Byte(kConnect) + Byte(0);
  in_addr v4;
  in6_addr v6;
  // Text that parses as IPv4 or IPv6 goes as 4 or 16 raw bytes in network order. Anything else
  // goes as a counted domain name.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    plan.request += Byte(kIPv4) + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    plan.request += Byte(kIPv6) + std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    TRY(const std::string name, Counted("host name", host));
    plan.request += Byte(kDomain) + name;
  }
  // The port goes big-endian: 443 becomes 0x01 0xBB.
  plan.request += Byte(static_cast<unsigned char>(port >> 8)) + Byte(static_cast<unsigned char>(port));
  return plan;
}

Result<std::size_t> Socks5ReplySize(std::string_view got) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(got[i]); };
  // The result is how many bytes the reply needs in all, given what has arrived. With too few to
  // know, it returns a smaller target: 4 when nothing has come, 5 once the type byte and domain
  // length can be seen.
  if (got.empty()) return kReplyFixed;
  if (at(0) != kVersion) return NotSocks5(at(0));
  if (got.size() < 2) return kReplyFixed;
  if (at(1) != kSucceeded) {
    return NewError("proxy refused the tunnel: SOCKS5 reply " + std::to_string(at(1)) + " (" +
                    Socks5ReplyText(at(1)) + ")");
  }
  if (got.size() < kReplyLengthKnown) return kReplyLengthKnown;
  switch (at(3)) {
    case kIPv4:
      return kReplyFixed + sizeof(in_addr) + kPortBytes;
    case kIPv6:
      return kReplyFixed + sizeof(in6_addr) + kPortBytes;
    case kDomain:
      // A domain reply is 4 + 1 + name length + 2, so an 11-byte name gives 18.
      return kReplyFixed + 1 + at(4) + kPortBytes;
    default:
      return NewError("SOCKS5 reply has unknown address type " + Hex(at(3)));
  }
}

Error RunSocks5(const Context& ctx, SocketConn& conn, const Socks5Handshake& plan,
                Clock::time_point deadline) {
  auto chosen = Exchange(ctx, conn, plan.greeting, 2, deadline);
  if (!chosen.ok()) return StepFailure(ctx, "SOCKS5 greeting", chosen.error());
  const auto method = static_cast<unsigned char>((*chosen)[1]);
  if (static_cast<unsigned char>((*chosen)[0]) != kVersion) {
    return NotSocks5(static_cast<unsigned char>((*chosen)[0]));
  }
  if (method == kNoAcceptableMethod) {
    return NewError(plan.login.empty()
                        ? "SOCKS5 proxy requires a user name and password"
                        : "SOCKS5 proxy accepts neither no authentication nor a user name and "
                          "password");
  }
  // Login is sent only when the proxy picks it and one was planned. A proxy picking kLogin that
  // was not offered falls through to the error below.
  if (method == kLogin && !plan.login.empty()) {
    auto answer = Exchange(ctx, conn, plan.login, 2, deadline);
    if (!answer.ok()) return StepFailure(ctx, "SOCKS5 authentication", answer.error());
    if (static_cast<unsigned char>((*answer)[0]) != kLoginVersion) {
      return NewError("SOCKS5 proxy answered the user name and password with version " +
                      std::to_string(static_cast<unsigned char>((*answer)[0])) + ", not 1");
    }
    // A nonzero status byte is a refusal.
    if ((*answer)[1] != 0) {
      return NewError("SOCKS5 proxy refused the user name and password of user " +
                      Quote(plan.user));
    }
  } else if (method != kNoAuth) {
    return NewError("SOCKS5 proxy chose authentication method " + Hex(method) +
                    ", which was not offered");
  }
  // Two bytes tell a refusal, five the reply's length; nothing after the
  // reply is read: it is the target's.
  auto reply = Exchange(ctx, conn, plan.request, 2, deadline);
  if (!reply.ok()) return StepFailure(ctx, "SOCKS5 connect", reply.error());
  // Each pass reads just the missing bytes. An IPv4 reply goes 2 bytes, then up to 5, then up to
  // 10 (4 + 4 + 2), and returns when the size matches. A refusal code shows up already in the
  // first two bytes.
  for (;;) {
    TRY(const std::size_t size, Socks5ReplySize(*reply));
    if (size == reply->size()) return {};
    if (Error e = ReadExactly(ctx, conn, *reply, size - reply->size(), deadline)) {
      return StepFailure(ctx, "SOCKS5 connect", e);
    }
  }
}

}  // namespace tovane::net
