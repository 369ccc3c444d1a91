#include "ws/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/limits.h"
#include "net/errors.h"
#include "net/socket_conn.h"
#include "ws/close_error.h"

namespace tovane::ws {
namespace {

/// Incoming bytes land here and are handed out in place, so memory stays flat
/// for messages of any size. 256 KiB took a download from 2.0 reads and 2.7
/// output writes per 64 KiB message to 0.5 and 1.5, but not its CPU time:
/// that goes per byte (copies, AES-GCM), not per call.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr const char* kWritePrefix = "failed to write msg: failed to write frame: ";
/// Output the kernel may hold unsent. A pong or close frame queues behind at
/// most this much, so on a slow uplink it reaches the peer soon (128 KiB take
/// under a second at 200 KB/s) instead of behind megabytes of send buffer;
/// and the socket reports room only when a whole data frame fits. Bytes in
/// flight are not limited, so a fast link with a long round trip keeps its
/// speed.
constexpr int kUnsentLimitBytes = 128 * 1024;
/// After the socket was found full, this many data frames wait for room
/// before they take the turn to write: room reported means room for a whole
/// frame, so a data frame then never waits while a control frame is held
/// behind it. A link that keeps up for that long needs no such wait.
constexpr int kWaitRoomFrames = 16;

/// Mask keys are drawn from the secure random source this many at a time:
/// one RAND_bytes per batch instead of one per frame, whose per-call cost
/// (the generator's locking and fork check) showed in an upload's profile.
constexpr std::size_t kMaskKeysPerBatch = 1024;

/// The next unused mask key of this thread's batch. Per thread, so no lock:
/// a connection's frames are written by its pumps' threads.
bool NewMaskKey(ws::MaskKey& key) {
  struct Batch {
    std::array<std::uint8_t, kMaskKeysPerBatch * sizeof(ws::MaskKey)> bytes;
    std::size_t next = sizeof bytes;
  };
  thread_local Batch batch;
  if (batch.next == batch.bytes.size()) {
    if (RAND_bytes(batch.bytes.data(), static_cast<int>(batch.bytes.size())) != 1) return false;
    batch.next = 0;
  }
  std::memcpy(key.data(), batch.bytes.data() + batch.next, sizeof key);
  batch.next += sizeof key;
  return true;
}

}  // namespace

WsSendBuffer::WsSendBuffer(std::size_t capacity)
    : mem_(new char[capacity + ws::kMaxClientHeader]), capacity_(capacity) {}

WsConn::WsConn(std::unique_ptr<net::SocketConn> sock, std::string_view leftover)
    : sock_(std::move(sock)), rd_buf_(new char[kReadBufferBytes]) {
  sock_->LimitUnsentBytes(kUnsentLimitBytes);
  rd_end_ = std::min(leftover.size(), kReadBufferBytes);
  std::memcpy(rd_buf_.get(), leftover.data(), rd_end_);
}

WsConn::~WsConn() = default;

Error WsConn::ClosedError(const char* op) const {
  return MakeError<net::NetOpError>(op, "tcp", sock_->local_address(), sock_->remote_address(),
                                    net::ErrNetClosing());
}

Error WsConn::ContextOrClosed(const Context* ctx, const char* op) const {
  if (ctx && ctx->Done()) return ctx->Err();
  return ClosedError(op);
}

void WsConn::Shutdown() {
  {
    std::lock_guard lock(state_mu_);
    close_state_ = CloseState::kClosed;
  }
  state_cv_.notify_all();
  sock_->Interrupt();
}

void WsConn::CloseWhenDone(const Context& ctx) {
  watched_ctx_ = ctx;
  watched_ = ctx.OnDone([this] { Shutdown(); });
}

DoneCallback WsConn::WatchDuringCall(const Context& ctx) {
  // A registration is a lock, a map node and a callback: per message it
  // showed in the relay's profile.
  if (ctx.SameAs(watched_ctx_)) return {};
  return ctx.OnDone([this] { Shutdown(); });
}

Error WsConn::WriteBinary(const Context& ctx, WsSendBuffer& buf, std::size_t n) {
  if (n == 0) return {};
  DoneCallback on_done = WatchDuringCall(ctx);
  ws::MaskKey key;
  if (!NewMaskKey(key)) return Wrap(kWritePrefix, NewError("failed to generate mask key"));
  char* payload = buf.payload().data();
  const std::size_t header = ws::ClientHeaderSize(n);
  char* frame = payload - header;
  ws::EncodeClientHeader(ws::Opcode::kBinary, n, key, reinterpret_cast<std::uint8_t*>(frame));
  ws::ApplyMask({payload, n}, key);
  int wait_room = wait_room_frames_.load(std::memory_order_relaxed);
  if (wait_room > 0) {
    const net::IoResult room = sock_->WaitWritable();
    if (room.status != net::IoStatus::kOk)
      return Wrap(kWritePrefix, ContextOrClosed(&ctx, "write"));
    wait_room = room.waited ? kWaitRoomFrames : wait_room - 1;
  }
  turns_.AcquireData();
  WsWriteTurn turn(turns_);
  {
    std::lock_guard lock(state_mu_);
    if (close_state_ != CloseState::kOpen)
      return Wrap(kWritePrefix, ContextOrClosed(&ctx, "write"));
  }
  const net::IoResult r = sock_->WriteAll({frame, header + n});
  wait_room_frames_.store(r.waited ? kWaitRoomFrames : wait_room, std::memory_order_relaxed);
  switch (r.status) {
    case net::IoStatus::kOk:
      return {};
    case net::IoStatus::kError:
      return Wrap(kWritePrefix, MakeError<net::NetOpError>("write", "tcp", sock_->local_address(),
                                                           sock_->remote_address(), r.err));
    default:
      return Wrap(kWritePrefix, ContextOrClosed(&ctx, "write"));
  }
}

Error WsConn::WriteControl(ws::Opcode op, std::string_view payload, Clock::time_point deadline) {
  char frame[ws::kMaxClientHeader + ws::kMaxControlPayload];
  ws::MaskKey key;
  if (!NewMaskKey(key)) return NewError("failed to generate mask key");
  payload = payload.substr(0, ws::kMaxControlPayload);
  const std::size_t header =
      ws::EncodeClientHeader(op, payload.size(), key, reinterpret_cast<std::uint8_t*>(frame));
  std::memcpy(frame + header, payload.data(), payload.size());
  ws::ApplyMask({frame + header, payload.size()}, key);
  if (!turns_.AcquireControl(deadline)) {
    Shutdown();
    return MakeError<net::NetOpError>("write", "tcp", sock_->local_address(),
                                      sock_->remote_address(), NewError("i/o timeout"));
  }
  WsWriteTurn turn(turns_);
  const net::IoResult r = sock_->WriteAll({frame, header + payload.size()}, deadline);
  switch (r.status) {
    case net::IoStatus::kOk:
      return {};
    case net::IoStatus::kInterrupted:
      return ClosedError("write");
    case net::IoStatus::kTimeout:
      Shutdown();  // a frame cut short leaves the stream unusable
      return MakeError<net::NetOpError>("write", "tcp", sock_->local_address(),
                                        sock_->remote_address(), NewError("i/o timeout"));
    default:
      return MakeError<net::NetOpError>("write", "tcp", sock_->local_address(),
                                        sock_->remote_address(), r.err ? r.err : NewError("EOF"));
  }
}

Result<std::span<const char>> WsConn::ReadSome(const Context& ctx) {
  std::lock_guard rl(read_mu_);
  DoneCallback on_done = WatchDuringCall(ctx);
  return NextLocked(ctx);
}

Error WsConn::ReadFailure(Error cause) {
  read_err_ = Wrap(in_message_ ? "failed to read: " : "failed to get reader: ", std::move(cause));
  {
    std::lock_guard lock(state_mu_);
    read_failed_ = true;  // no close frame will be read any more
  }
  state_cv_.notify_all();
  return read_err_;
}

Error WsConn::Fill(const Context& ctx, bool at_header) {
  if (rd_pos_ == rd_end_) {
    rd_pos_ = rd_end_ = 0;
  } else if (at_header || rd_end_ == kReadBufferBytes) {
    // Only a partial header or control frame is left: move it to the front.
    std::memmove(rd_buf_.get(), rd_buf_.get() + rd_pos_, rd_end_ - rd_pos_);
    rd_end_ -= rd_pos_;
    rd_pos_ = 0;
  }
  const net::IoResult r = sock_->ReadSome({rd_buf_.get() + rd_end_, kReadBufferBytes - rd_end_});
  const char* where =
      at_header ? "failed to read frame header: " : "failed to read frame payload: ";
  auto net_error = [&](Error cause) {
    return MakeError<net::NetOpError>("read", "tcp", sock_->local_address(),
                                      sock_->remote_address(), std::move(cause));
  };
  switch (r.status) {
    case net::IoStatus::kOk:
      rd_end_ += r.n;
      return {};
    case net::IoStatus::kEof:
      return ReadFailure(
          Wrap(where, NewError(at_header && rd_pos_ == rd_end_ ? "EOF" : "unexpected EOF")));
    case net::IoStatus::kInterrupted:
      if (ctx.Done()) return ReadFailure(ctx.Err());
      return ReadFailure(Wrap(where, ClosedError("read")));
    case net::IoStatus::kTimeout:
      return ReadFailure(Wrap(where, net_error(NewError("i/o timeout"))));
    case net::IoStatus::kError:
      break;
  }
  return ReadFailure(Wrap(where, net_error(r.err)));
}

Error WsConn::ProtocolViolation(const std::string& text) {
  Error err = ReadFailure(NewError(text));
  bool send = false;
  {
    std::lock_guard lock(state_mu_);
    if (close_state_ == CloseState::kOpen) {
      close_state_ = CloseState::kClosing;
      send = true;
    }
  }
  if (send) {
    // (void): the violation is the error to report; a failed close adds nothing.
    (void)WriteControl(ws::Opcode::kClose, ws::EncodeClosePayload(ws::kStatusProtocolError, text),
                       Clock::now() + CurrentTimeLimits().control_write);
    {
      std::lock_guard lock(state_mu_);
      if (close_state_ == CloseState::kClosing) close_state_ = CloseState::kCloseSent;
    }
    state_cv_.notify_all();
  }
  return err;
}

Error WsConn::HandlePeerClose(const ws::ClosePayload& cp) {
  Error err =
      ReadFailure(Wrap("received close frame: ", MakeError<CloseError>(cp.code, cp.reason)));
  bool answer = false;
  bool done = false;
  {
    std::lock_guard lock(state_mu_);
    close_received_ = true;
    if (close_state_ == CloseState::kOpen) {
      close_state_ = CloseState::kClosing;
      answer = true;
    } else if (close_state_ == CloseState::kCloseSent) {
      done = true;  // our close went first and nobody waits for the answer
    }
  }
  state_cv_.notify_all();
  if (answer) {
    // (void): the peer's close is the error to report; our answer is courtesy.
    (void)WriteControl(ws::Opcode::kClose, ws::EncodeClosePayload(cp.code, cp.reason),
                       Clock::now() + CurrentTimeLimits().control_write);
  }
  if (answer || done) Shutdown();
  return err;
}

Result<std::span<const char>> WsConn::NextLocked(const Context& ctx) {
  for (;;) {
    if (read_err_) return read_err_;
    if (frame_remaining_ > 0) {
      if (rd_pos_ == rd_end_) {
        if (Error e = Fill(ctx, false)) return e;
        continue;
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(rd_end_ - rd_pos_, frame_remaining_));
      const std::span<const char> part(rd_buf_.get() + rd_pos_, n);
      rd_pos_ += n;
      frame_remaining_ -= n;
      if (frame_remaining_ == 0 && frame_fin_) in_message_ = false;
      return part;
    }
    std::string bad;
    const auto h = ws::ParseHeader({rd_buf_.get() + rd_pos_, rd_end_ - rd_pos_}, bad);
    if (!h) {
      if (Error e = Fill(ctx, true)) return e;
      continue;
    }
    if (!bad.empty()) return ProtocolViolation(bad);
    if (h->rsv != 0) {
      return ProtocolViolation("received header with unexpected rsv bits set: " +
                               std::to_string(h->rsv));
    }
    if (h->masked) return ProtocolViolation("received masked frame from server");
    const auto op = static_cast<ws::Opcode>(h->opcode);
    if (h->opcode & 0x8) {
      if (op != ws::Opcode::kClose && op != ws::Opcode::kPing && op != ws::Opcode::kPong) {
        return ProtocolViolation("received unknown opcode " + std::to_string(h->opcode));
      }
      if (!h->fin) return ProtocolViolation("received fragmented control frame");
      if (h->length > ws::kMaxControlPayload) {
        return ProtocolViolation("received control frame payload with invalid length: " +
                                 std::to_string(h->length));
      }
      while (rd_end_ - rd_pos_ < h->size + h->length) {
        if (Error e = Fill(ctx, false)) return e;
      }
      const std::string payload(rd_buf_.get() + rd_pos_ + h->size, h->length);
      rd_pos_ += h->size + h->length;
      if (op == ws::Opcode::kPing) {
        bool open;
        {
          std::lock_guard lock(state_mu_);
          open = close_state_ == CloseState::kOpen;
        }
        if (!open) continue;
        if (Error e = WriteControl(ws::Opcode::kPong, payload,
                                   Clock::now() + CurrentTimeLimits().control_write)) {
          return ReadFailure(Wrap("failed to write control frame: ", e));
        }
      } else if (op == ws::Opcode::kClose) {
        ws::ClosePayload cp;
        std::string why;
        if (!ws::ParseClosePayload(payload, cp, why)) return ProtocolViolation(why);
        return HandlePeerClose(cp);
      }
      continue;
    }
    if (op == ws::Opcode::kContinuation) {
      if (!in_message_) {
        return ProtocolViolation("received continuation frame without text or binary frame");
      }
    } else if (op == ws::Opcode::kText || op == ws::Opcode::kBinary) {
      if (in_message_) {
        return ProtocolViolation("received new data message without finishing the previous one");
      }
    } else {
      return ProtocolViolation("received unknown opcode " + std::to_string(h->opcode));
    }
    rd_pos_ += h->size;
    frame_remaining_ = h->length;
    frame_fin_ = h->fin;
    in_message_ = !(h->fin && h->length == 0);
  }
}

void WsConn::WaitPeerClose(Clock::time_point deadline) {
  // The reader (the downstream pump) takes the peer's close frame and writes
  // out data that comes before it; reading here instead would drop that data.
  std::unique_lock lock(state_mu_);
  state_cv_.wait_until(lock, deadline, [&] {
    return close_received_ || close_state_ == CloseState::kClosed || read_failed_;
  });
}

Error WsConn::Close(int code, std::string_view reason) {
  const TimeLimits limits = CurrentTimeLimits();
  {
    std::unique_lock lock(state_mu_);
    if (close_state_ != CloseState::kOpen) {
      state_cv_.wait_for(lock, limits.close_busy,
                         [&] { return close_state_ == CloseState::kClosed; });
      return ClosedError("close");
    }
    close_state_ = CloseState::kClosing;
  }
  Error err = WriteControl(ws::Opcode::kClose, ws::EncodeClosePayload(code, reason),
                           Clock::now() + limits.control_write);
  if (!err) WaitPeerClose(Clock::now() + limits.close_wait);
  Shutdown();
  return err;
}

Error WsConn::CloseNow() {
  {
    std::unique_lock lock(state_mu_);
    if (close_state_ == CloseState::kClosing) {
      state_cv_.wait_for(lock, CurrentTimeLimits().close_busy,
                         [&] { return close_state_ == CloseState::kClosed; });
      return ClosedError("close");
    }
    if (close_state_ == CloseState::kClosed) return ClosedError("close");
  }
  Shutdown();
  return {};
}

}  // namespace tovane::ws
