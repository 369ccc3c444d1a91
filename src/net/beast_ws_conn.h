#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace tovane::net::beastws {

/// An open WebSocket client connection with its own I/O thread. One writer
/// (WriteBinary, Close) and one reader (ReadSome) may call at the same time
/// from different threads; CloseNow and Abort may come from any thread.
class Conn {
 public:
  virtual ~Conn() = default;

  /// Sends `data` as exactly one binary frame (FIN, masked); blocks until it
  /// has been handed to the network. Fails with "failed to write msg: ...".
  virtual Error WriteBinary(std::span<const char> data) = 0;

  /// Blocks for the next bytes of incoming data messages, text or binary
  /// alike, in order and never empty; they stay valid until the next call.
  /// Fails with "failed to get reader: ..." or "failed to read: ...".
  virtual Result<std::span<const char>> ReadSome() = 0;

  /// The closing handshake: sends a close frame with `code` and waits,
  /// within the close limit, for the peer's; then closes the connection.
  virtual Error Close(int code) = 0;

  /// Closes the connection at once without a close frame. Pending and later
  /// operations fail with a closed-connection error. Never blocks.
  virtual void CloseNow() = 0;

  /// Like CloseNow, but pending and later operations fail with `cause` as
  /// their innermost error (a context's own error).
  virtual void Abort(Error cause) = 0;
};

}  // namespace tovane::net::beastws
