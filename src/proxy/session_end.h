#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace tovane::proxy {

/// Something that happened to a bridge session, as one of its flows saw it.
struct SessionEvent {
  enum class Kind {
    kInputEnded,    // upstream: end of input (or a closed-connection input); our close follows
    kCloseDone,     // upstream: our closing handshake returned `err`
    kInputFailed,   // upstream: the input failed with `err`
    kSendFailed,    // upstream: writing a message failed with `err`
    kReadFailed,    // downstream: reading failed with `err` (the peer's close frame included)
    kOutputFailed,  // downstream: the output failed with `err`
    kCanceled,      // the session's context ended with `err`
  };
  Kind kind;
  Error err;
};

/// Called with each event as it is recorded, in the order of recording, until
/// the outcome has been decided. It must not block. Tests use it to force an
/// order of events.
using SessionEventHook = std::function<void(const SessionEvent&)>;

/// The outcome of a session given its events in the order they happened:
/// nullopt while undecided, else the result (an empty Error for a normal end).
/// The first decisive cause wins:
///  - the peer's close frame with 1000 or 1001, or our own close frame having
///    gone first after end of input: a normal end, whatever the connection
///    does afterwards (the peer answering with another status or dropping
///    the connection instead of answering);
///  - the peer's close frame with any other status (or none), a protocol
///    violation, a lost connection, a failed input, message write or output:
///    that failure;
///  - the end of the context, or a failure caused by it: the cancellation,
///    reported as "failed to get reader: " and the context's error.
/// A closed-connection failure of the connection is no cause of its own: a
/// message write cut short waits for the cause that closed the connection,
/// and a read cut short counts as normal only after this side closed on
/// purpose. An output that reports a closed connection is a normal end.
std::optional<Error> decideSessionEnd(std::span<const SessionEvent> events);

/// Collects a session's events from its flows and hands the outcome to the
/// flow waiting for it. Thread-safe.
class SessionEnd {
 public:
  explicit SessionEnd(SessionEventHook hook = {}) : hook_(std::move(hook)) {}

  void Record(SessionEvent::Kind kind, Error err = {});
  /// Blocks until the events decide the outcome; returns it. Events recorded
  /// afterwards are kept but change nothing and reach no hook.
  Error Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionEvent> events_;
  SessionEventHook hook_;
  bool decided_ = false;
};

}  // namespace tovane::proxy
