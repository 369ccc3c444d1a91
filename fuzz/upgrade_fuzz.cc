// The upgrade answer: read from a socket pair by the HTTP head reader, then
// checked as the dial checks it, against the order of checks written out
// here: status, Connection, Upgrade, Sec-WebSocket-Accept, subprotocol,
// extensions. Input: the answer's bytes as the server sends them.

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/quote.h"
#include "check.h"
#include "net/http1.h"
#include "net/socket_conn.h"
#include "ws/handshake.h"

namespace {

using tovane::ws::HeaderList;

// The key of RFC 6455's example and its answer.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Lengths must match before the case-blind comparison, so "upgrade" does not name "upgrades".
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every value whose header name matches without regard to case, in the order received.
std::vector<std::string> ValuesOf(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (SameLetters(k, name)) out.push_back(v);
  }
  return out;
}

/// The comma-separated elements of every value of `name`, trimmed.
std::vector<std::string> ElementsOf(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : ValuesOf(headers, name)) {
    std::string_view rest = v;
    while (true) {
      // The loop ends once `rest` has a null data pointer. Until then each part, trimmed and
      // possibly empty, is kept.
      out.emplace_back(Trimmed(tovane::fuzz::NextPart(rest, ',')));
      if (rest.data() == nullptr) break;
    }
  }
  return out;
}

bool HasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& e : ElementsOf(headers, name)) {
    if (SameLetters(e, token)) return true;
  }
  return false;
}

/// The start of the failure the checks must report, or "" for none.
std::string Expected(int status, const HeaderList& headers) {
  // Only the start of each text is compared with the reader's error, so each text stops where the
  // reader adds details. The checks run in order, and the first to fail decides the text.
  if (status != 101) return "expected handshake response status code 101 but got ";
  if (!HasToken(headers, "Connection", "upgrade")) {
    return "WebSocket protocol violation: Connection header ";
  }
  // SameLetters ignores case, so any spelling of "websocket" passes.
  if (!HasToken(headers, "Upgrade", "WEBSOCKET")) {
    return "WebSocket protocol violation: Upgrade header ";
  }
  const auto accept = ValuesOf(headers, "Sec-WebSocket-Accept");
  // Only the first Accept value counts, and it must match exactly.
  if (accept.empty() || accept.front() != kAccept) {
    return "WebSocket protocol violation: invalid Sec-WebSocket-Accept ";
  }
  for (const auto& p : ValuesOf(headers, "Sec-WebSocket-Protocol")) {
    // Empty protocol values are let through; any other value fails.
    if (!p.empty()) return "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol";
  }
  for (const auto& e : ElementsOf(headers, "Sec-WebSocket-Extensions")) {
    // An extension's name is its element up to the first ';', trimmed. Empty elements pass, as do
    // parameters alone such as "; x=1".
    if (!Trimmed(std::string_view(e).substr(0, e.find(';'))).empty()) {
      return "WebSocket protcol violation: unsupported extensions from server: [";
    }
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole answer is written before anything reads, so it must fit in the pair's buffers or the
  // write would block.
  if (size > 64 * 1024) return 0;  // must fit the socket buffers
  const std::string_view answer = tovane::fuzz::AsText(data, size);
  FUZZ_CHECK(tovane::ws::AcceptFor(kKey) == kAccept, "the accept of RFC 6455's example");

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Shutting down the writing side lets the head reader see the end of input instead of waiting
  // for more.
  FUZZ_CHECK(::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()),
             "write to the socket pair");
  ::shutdown(fds[1], SHUT_WR);
  auto sock = tovane::net::SocketConn::Adopt(fds[0]);
  FUZZ_CHECK(sock.ok(), sock.error().Text());
  tovane::net::WireRequest request;
  request.method = "GET";
  request.authority = "h";
  request.target = "/ssh";
  auto answer_head = tovane::net::RoundTrip(tovane::Context(), **sock, request);
  sock->reset();
  ::close(fds[1]);
  // Answers the head reader refuses are not checked further; only heads it accepts reach the
  // upgrade checks.
  if (!answer_head.ok()) return 0;

  const auto input = [&] { return "answer: " + tovane::Quote(answer); };
  // Bytes read past the head must be the answer's own tail.
  FUZZ_CHECK(answer.ends_with(answer_head->leftover), input());
  const tovane::net::ResponseHead* head = &answer_head->head;
  FUZZ_CHECK(head->status >= 0 && head->status <= 999, input());
  const tovane::Error err = tovane::ws::CheckUpgradeResponse(head->status, head->headers, kKey);
  const std::string want = Expected(head->status, head->headers);
  if (want.empty()) {
    FUZZ_CHECK(!err, input() + "\nrefused: " + err.Text());
  } else {
    FUZZ_CHECK(err && err.Text().starts_with(want),
               input() + "\nwanted " + want + "\ngot " + err.Text());
  }
  return 0;
}
