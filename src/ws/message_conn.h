#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tovane::ws {

class WsSendBuffer;

/// What the bridge does with an open WebSocket connection: write a message,
/// read the data of incoming messages, close. WsConn is the real one; tests
/// put a scripted one in its place to force every order of events.
class MessageConn {
 public:
  virtual ~MessageConn() = default;
  /// Sends the first `n` bytes of `buf` as one binary message.
  virtual Error WriteBinary(const Context& ctx, WsSendBuffer& buf, std::size_t n) = 0;
  /// The next part of the current incoming message, never empty.
  virtual Result<std::span<const char>> ReadSome(const Context& ctx) = 0;
  /// The closing handshake; fails with a closed-connection error when a close
  /// had already begun.
  virtual Error Close(int code, std::string_view reason) = 0;
  /// Closes the connection without a close frame.
  virtual Error CloseNow() = 0;
  /// Closes the connection at once when `ctx` ends, as a read or write given
  /// `ctx` would; later calls given this same context need no registration
  /// of their own. Meant for a context that spans many calls (a session's);
  /// to be called before reads and writes begin.
  virtual void CloseWhenDone(const Context& ctx) { (void)ctx; }
};

}  // namespace tovane::ws
