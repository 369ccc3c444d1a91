// The SOCKS5 handshake's reading of a proxy's answers (RunSocks5, with
// Socks5ReplySize), against a model of RFC 1928 and RFC 1929 written out
// here: the failure text for each way an answer can be wrong or cut short,
// and, once the tunnel stands, every byte after the reply left unread for
// the target. Input: a first byte whose low bit offers a user name and
// password, then what the proxy sends, all at once, before it ends its side.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/context.h"
#include "check.h"
#include "net/socket_conn.h"
#include "net/socks5.h"
#include "net/url.h"

namespace {

using tovane::fuzz::AsText;

std::string Hex(unsigned char b) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

std::string ReplyText(unsigned char code) {
  static const char* const texts[] = {
      "general SOCKS server failure", "connection not allowed by ruleset",
      "network unreachable",          "host unreachable",
      "connection refused",           "TTL expired",
      "command not supported",        "address type not supported",
  };
  return code >= 1 && code <= 8 ? texts[code - 1] : "unassigned";
}

struct Outcome {
  std::string error;     // "" when the tunnel stands
  std::size_t used = 0;  // bytes of the answers taken, when it stands
};

/// What RFC 1928 (and RFC 1929 when `login`) make of `in`, the proxy's bytes.
Outcome Expected(std::string_view in, bool login) {
  std::size_t pos = 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  // Takes `n` bytes for `step`, or the text of the end of input inside them.
  auto take = [&](std::size_t n, const char* step, std::string& error) {
    if (in.size() - pos >= n) {
      pos += n;
      return true;
    }
    error = std::string(step) + (in.size() == pos ? ": EOF" : ": unexpected EOF");
    return false;
  };
  Outcome o;
  if (!take(2, "SOCKS5 greeting", o.error)) return o;
  if (at(0) != 5) return {"not a SOCKS5 proxy: its answer begins with byte " + Hex(at(0))};
  const unsigned char method = at(1);
  if (method == 0xFF) {
    return {login ? "SOCKS5 proxy accepts neither no authentication nor a user name and password"
                  : "SOCKS5 proxy requires a user name and password"};
  }
  if (method == 2 && login) {
    if (!take(2, "SOCKS5 authentication", o.error)) return o;
    if (at(2) != 1) {
      return {"SOCKS5 proxy answered the user name and password with version " +
              std::to_string(at(2)) + ", not 1"};
    }
    if (at(3) != 0) return {"SOCKS5 proxy refused the user name and password of user \"u\""};
  } else if (method != 0) {
    return {"SOCKS5 proxy chose authentication method " + Hex(method) + ", which was not offered"};
  }
  const std::size_t reply = pos;
  if (!take(2, "SOCKS5 connect", o.error)) return o;
  if (at(reply) != 5) return {"not a SOCKS5 proxy: its answer begins with byte " + Hex(at(reply))};
  if (at(reply + 1) != 0) {
    return {"proxy refused the tunnel: SOCKS5 reply " + std::to_string(at(reply + 1)) + " (" +
            ReplyText(at(reply + 1)) + ")"};
  }
  if (!take(3, "SOCKS5 connect", o.error)) return o;
  std::size_t rest;
  switch (at(reply + 3)) {
    case 1:
      rest = 4 + 2 - 1;
      break;
    case 4:
      rest = 16 + 2 - 1;
      break;
    case 3:
      rest = at(reply + 4) + 2u;
      break;
    default:
      return {"SOCKS5 reply has unknown address type " + Hex(at(reply + 3))};
  }
  if (!take(rest, "SOCKS5 connect", o.error)) return o;
  o.used = pos;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const bool login = (data[0] & 1) != 0;
  const std::string_view answers = AsText(data + 1, size - 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Everything the proxy says, then the end of its side: no read waits.
  for (std::size_t sent = 0; sent < answers.size();) {
    const ssize_t n = ::send(fds[1], answers.data() + sent, answers.size() - sent, 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto conn = tovane::net::SocketConn::Adopt(fds[0]);
  FUZZ_CHECK(conn.ok(), conn.error().Text());
  auto plan = tovane::net::PlanSocks5(
      *tovane::net::ParseURL(login ? "socks5://u:p@proxy" : "socks5://proxy"), "target.test", 443);
  FUZZ_CHECK(plan.ok(), plan.error().Text());
  const tovane::Context ctx = tovane::Background();
  const tovane::Error err = tovane::net::RunSocks5(
      ctx, **conn, *plan, tovane::Clock::now() + std::chrono::seconds(5));
  const Outcome want = Expected(answers, login);
  FUZZ_CHECK(err.Text() == want.error, "got \"" + err.Text() + "\", want \"" + want.error + "\"");
  if (!err) {
    // The target's bytes are all still there.
    std::string left(answers.size() + 1, '\0');
    const auto r = (*conn)->ReadSome(std::span<char>(left.data(), left.size()),
                                     tovane::Clock::now() + std::chrono::seconds(5));
    const std::string_view after = answers.substr(want.used);
    const std::string_view got(left.data(), r.status == tovane::net::IoStatus::kOk ? r.n : 0);
    FUZZ_CHECK(got == after.substr(0, got.size()) && (after.empty() || !got.empty()),
               "bytes after the reply were taken");
  }
  ::close(fds[1]);
  return 0;
}
