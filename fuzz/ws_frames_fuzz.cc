// The read path of the WebSocket connection: frames from the sandbox, fed
// through a socket pair (part as bytes that came with the upgrade answer, the
// rest through the socket), against a model of RFC 6455 framing as the client
// reads it: the data delivered, and how and with what text the reading ends.
// Input: one byte choosing how much of the rest comes with the upgrade answer.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/quote.h"
#include "check.h"
#include "net/errors.h"
#include "net/socket_conn.h"
#include "ws/close_error.h"
#include "ws/conn.h"

namespace {

using tovane::Error;

struct Outcome {
  std::string data;   // the payload of every data frame, in order
  std::string error;  // the text the reading ends with
  int close = -1;     // the peer's close status, when it sent one
};

std::uint64_t BigEndian(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

bool ValidClose(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

/// RFC 6455 from the client's side, written out frame by frame.
Outcome Model(std::string_view in) {
  Outcome o;
  bool in_message = false;
  std::size_t pos = 0;
  auto fail = [&](const std::string& why) {
    o.error = (in_message ? "failed to read: " : "failed to get reader: ") + why;
    return o;
  };
  for (;;) {
    const std::string_view rest = in.substr(pos);
    if (rest.empty()) return fail("failed to read frame header: EOF");
    if (rest.size() < 2) return fail("failed to read frame header: unexpected EOF");
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const auto b1 = static_cast<unsigned char>(rest[1]);
    const bool fin = b0 & 0x80;
    const int rsv = (b0 >> 4) & 7;
    const int op = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    const int len7 = b1 & 0x7F;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + ext + (masked ? 4 : 0);
    if (rest.size() < head) return fail("failed to read frame header: unexpected EOF");
    const std::uint64_t len = ext ? BigEndian(rest.substr(2, ext)) : len7;
    if (len >> 63) return fail("frame length has its most significant bit set");
    if (rsv) return fail("received header with unexpected rsv bits set: " + std::to_string(rsv));
    if (masked) return fail("received masked frame from server");
    const std::string_view body = rest.substr(head);
    if (op & 8) {
      if (op != 8 && op != 9 && op != 10)
        return fail("received unknown opcode " + std::to_string(op));
      if (!fin) return fail("received fragmented control frame");
      if (len > 125) {
        return fail("received control frame payload with invalid length: " + std::to_string(len));
      }
      if (body.size() < len) return fail("failed to read frame payload: unexpected EOF");
      pos += head + len;
      if (op != 8) continue;  // ping (answered) and pong
      if (len == 1) return fail("close frame payload of 1 byte");
      const int code = len == 0 ? 1005 : static_cast<int>(BigEndian(body.substr(0, 2)));
      if (len >= 2 && !ValidClose(code)) {
        return fail("invalid status code " + std::to_string(code) + " in close frame");
      }
      o.close = code;
      const std::string reason(len >= 2 ? body.substr(2, len - 2) : std::string_view());
      return fail("received close frame: status = " + std::to_string(code) +
                  " and reason = " + tovane::Quote(reason));
    }
    if (op == 0 && !in_message) {
      return fail("received continuation frame without text or binary frame");
    }
    if ((op == 1 || op == 2) && in_message) {
      return fail("received new data message without finishing the previous one");
    }
    if (op > 2) return fail("received unknown opcode " + std::to_string(op));
    in_message = true;
    const std::uint64_t have = std::min<std::uint64_t>(body.size(), len);
    o.data.append(body.substr(0, have));
    if (have < len) return fail("failed to read frame payload: unexpected EOF");
    pos += head + len;
    if (fin) in_message = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the sandbox sends must fit the socket's buffer: it is written first.
  if (size == 0 || size > 16 * 1024) return 0;
  const std::string_view in = tovane::fuzz::AsText(data + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] * 4, in.size());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const std::string_view rest = in.substr(split);
  FUZZ_CHECK(::write(fds[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()),
             "write to the socket pair");
  ::shutdown(fds[1], SHUT_WR);

  // The sandbox's side takes whatever the client sends (pongs, close frames),
  // as a live peer would: a full socket would time the client's writes out.
  std::thread peer([fd = fds[1]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
  Outcome got;
  Error err;
  {
    auto sock = tovane::net::SocketConn::Adopt(fds[0]);
    FUZZ_CHECK(sock.ok(), sock.error().Text());
    tovane::ws::WsConn conn(std::move(*sock), in.substr(0, split));
    const tovane::Context ctx;
    for (;;) {
      auto part = conn.ReadSome(ctx);
      if (!part.ok()) {
        err = part.error();
        break;
      }
      FUZZ_CHECK(!part->empty(), "an empty part");
      got.data.append(part->data(), part->size());
    }
    (void)conn.CloseNow();  // only what was read counts
  }                         // the socket is closed: the peer sees the end
  peer.join();
  ::close(fds[1]);

  const Outcome want = Model(in);
  const auto input = [&] { return "input: " + tovane::Quote(in); };
  FUZZ_CHECK(got.data == want.data, input() + "\nread " + tovane::Quote(got.data));
  FUZZ_CHECK(err.Text() == want.error,
             input() + "\nwanted " + want.error + "\ngot    " + err.Text());
  FUZZ_CHECK(tovane::ws::CloseStatus(err) == want.close, input());
  return 0;
}
