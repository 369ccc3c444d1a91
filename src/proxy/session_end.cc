#include "proxy/session_end.h"

#include "base/context.h"
#include "proxy/closed_network.h"
#include "ws/close_error.h"
#include "ws/frame.h"

namespace tovane::proxy {
namespace {

using Kind = SessionEvent::Kind;

bool CausedByContext(const SessionEvent& e) {
  return e.kind == Kind::kCanceled || Is(e.err, Canceled()) || Is(e.err, DeadlineExceeded());
}

/// The end of the context abandons the wait for the peer's next message. One
/// text, whichever flow noticed the end first, and even when no flow could:
/// the downstream may be held in a write to an output that nobody reads.
Error Cancellation(const Error& err) {
  return Wrap("failed to get reader: ",
              Is(err, DeadlineExceeded()) ? DeadlineExceeded() : Canceled());
}

/// What a failure seen by the downstream flow means, this side not closing.
Error DownstreamOutcome(const SessionEvent& e) {
  if (e.kind == Kind::kOutputFailed) {
    // An output reporting a closed connection was closed by this side.
    return isClosedNetworkError(e.err) ? Error() : e.err;
  }
  const int status = ws::CloseStatus(e.err);
  if (status == ws::kStatusNormal || status == ws::kStatusGoingAway) return Error();
  // Any other close status, a protocol violation, a lost connection, or a
  // read cut short on a connection this side did not close on purpose.
  return e.err;
}

}  // namespace

std::optional<Error> decideSessionEnd(std::span<const SessionEvent> events) {
  bool closing = false;                // end of input: our close frame is on its way
  const SessionEvent* held = nullptr;  // what the downstream saw meanwhile
  for (const SessionEvent& e : events) {
    if (CausedByContext(e)) return Cancellation(e.err);
    switch (e.kind) {
      case Kind::kInputEnded:
        closing = true;
        break;
      case Kind::kCloseDone:
        // Our close frame went first: a normal end, whatever the peer answers
        // or however the connection ends (the close's own failure included).
        if (!isClosedNetworkError(e.err)) return Error();
        // A close had begun on the downstream side already: its cause decides.
        closing = false;
        if (held) return DownstreamOutcome(*held);
        break;
      case Kind::kInputFailed:
        return e.err;
      case Kind::kSendFailed:
        // Cut short by a close: the flow that closed the connection tells why.
        if (isClosedNetworkError(e.err)) break;
        return e.err;
      case Kind::kReadFailed:
      case Kind::kOutputFailed:
        if (!closing) return DownstreamOutcome(e);
        held = &e;
        break;
      case Kind::kCanceled:
        break;  // decided above
    }
  }
  return std::nullopt;
}

void SessionEnd::Record(SessionEvent::Kind kind, Error err) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({kind, std::move(err)});
    if (!decided_ && hook_) hook_(events_.back());
  }
  cv_.notify_all();
}

Error SessionEnd::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (std::optional<Error> outcome = decideSessionEnd(events_)) {
      decided_ = true;
      return *outcome;
    }
    cv_.wait(lock);
  }
}

}  // namespace tovane::proxy
