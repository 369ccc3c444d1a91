#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "ws/frame.h"
#include "ws/message_conn.h"
#include "ws/write_turns.h"

namespace tovane::net {
class SocketConn;
}  // namespace tovane::net

namespace tovane::ws {

/// A buffer for outgoing messages with room for a frame header in front of
/// the payload, so a message leaves in one write without being copied.
class WsSendBuffer {
 public:
  explicit WsSendBuffer(std::size_t capacity);
  /// Where the payload goes.
  std::span<char> payload() { return {mem_.get() + ws::kMaxClientHeader, capacity_}; }

 private:
  friend class WsConn;
  std::unique_ptr<char[]> mem_;
  std::size_t capacity_;
};

/// The client side of an open WebSocket connection (RFC 6455). One reader
/// and one writer may work at the same time from different threads; either
/// close may come from any thread. Frames the read path sends on its own
/// (pongs, close answers) are serialised with data frames and go before the
/// next one, so a full uplink delays them by one data frame at most.
class WsConn final : public MessageConn {
 public:
  /// Takes over a connection whose upgrade has succeeded; `leftover` holds
  /// bytes that arrived after the upgrade response.
  WsConn(std::unique_ptr<net::SocketConn> sock, std::string_view leftover);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  /// Sends the first `n` bytes of `buf` (1 or more) as one binary frame with
  /// FIN set, masked with a fresh key from the secure random source. The
  /// payload is masked in place. When `ctx` ends meanwhile the connection is
  /// closed at once and the error's innermost cause is the context's.
  Error WriteBinary(const Context& ctx, WsSendBuffer& buf, std::size_t n);

  /// The next part of the current data message (text or binary alike), never
  /// empty; it stays valid until the next call. Control frames are handled
  /// inside. Fails with a CloseError in the chain when the peer's close frame
  /// arrives (after answering it), and like WriteBinary when `ctx` ends.
  Result<std::span<const char>> ReadSome(const Context& ctx);

  /// The closing handshake: our close frame within a few seconds, then at most
  /// a few seconds for the peer's (taken by the reader, so a connection without
  /// one waits the whole limit), then the connection is closed. A close
  /// after a close has begun sends nothing, waits for the connection to be
  /// closed and fails with a closed-connection error.
  Error Close(int code, std::string_view reason);

  /// Closes the connection without a close frame (after waiting for a close
  /// already under way).
  Error CloseNow();

  /// Registers the cancellation of `ctx` once, so that reads and writes
  /// given it skip a registration per call.
  void CloseWhenDone(const Context& ctx);

 private:
  enum class CloseState { kOpen, kClosing, kCloseSent, kClosed };

  Result<std::span<const char>> NextLocked(const Context& ctx);
  Error Fill(const Context& ctx, bool at_header);
  Error ReadFailure(Error cause);
  Error ProtocolViolation(const std::string& text);
  Error HandlePeerClose(const ws::ClosePayload& cp);
  Error WriteControl(ws::Opcode op, std::string_view payload, Clock::time_point deadline);
  void WaitPeerClose(Clock::time_point deadline);
  void Shutdown();
  Error ClosedError(const char* op) const;
  Error ContextOrClosed(const Context* ctx, const char* op) const;
  /// Closes the connection at once when `ctx` ends during the call that
  /// holds the result, unless CloseWhenDone has registered `ctx` already.
  DoneCallback WatchDuringCall(const Context& ctx);

  std::unique_ptr<net::SocketConn> sock_;

  // Read side, guarded by read_mu_.
  std::mutex read_mu_;
  std::unique_ptr<char[]> rd_buf_;
  std::size_t rd_pos_ = 0;
  std::size_t rd_end_ = 0;
  std::uint64_t frame_remaining_ = 0;
  bool frame_fin_ = false;
  bool in_message_ = false;
  Error read_err_;

  // Write side: one frame at a time, control frames first.
  WsWriteTurns turns_;
  // Data frames still to wait for room before they take the turn, counted
  // down from the last time the socket was found full. Only the data writer
  // uses it.
  std::atomic<int> wait_room_frames_{0};

  // Closing, guarded by state_mu_.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  CloseState close_state_ = CloseState::kOpen;
  bool close_received_ = false;
  bool read_failed_ = false;

  // Set once by CloseWhenDone before reads and writes begin. Last, so that
  // the registration is gone before anything its callback uses.
  Context watched_ctx_;
  DoneCallback watched_;
};

}  // namespace tovane::ws
